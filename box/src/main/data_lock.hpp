#pragma once
// One box per data folder: the start takes the folder before it touches anything in it.
#include <expected>
#include <filesystem>
#include <string>

namespace qlm_box {

// Takes the data folder for this process: an exclusive advisory lock (flock) on its file
// kDataLockFile, made with the folder where they are missing, held until the process ends (the
// system lets go of it then, also after kill -9). The file holds the process id. The error is
// German and names the folder (absolute) and the process that holds it.
std::expected<void, std::string> lock_data_dir(const std::filesystem::path& dir);

// The folder as an absolute path, for messages ("" is the working folder).
std::filesystem::path shown_dir(const std::filesystem::path& dir);

}  // namespace qlm_box
