#include "main/start_steps.hpp"

// Empty until the features are built; see start_steps.hpp.
namespace qlm_box::steps {



}  // namespace qlm_box::steps
