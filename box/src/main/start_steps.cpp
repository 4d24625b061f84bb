#include "main/start_steps.hpp"

// Empty until the features are built; see start_steps.hpp.
namespace qlm_box::steps {



void start_car_task(const std::shared_ptr<App>&) {}

}  // namespace qlm_box::steps
