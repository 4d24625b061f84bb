// Stand-in for the macOS tool "PlistBuddy" on systems without it, for the update of the app
// bundle: only `PlistBuddy -c "Print :<key>" <plist>`, which prints the string under a key of
// the top-level dictionary of an XML property list. A missing key, another kind of value, a
// binary property list and any other command line end with status 1 and a message on
// standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include "qlm_core/files.hpp"
#include "qlm_core/plist.hpp"

namespace {

constexpr std::size_t kMaxPlist = 16u << 20;

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view usage = "only `PlistBuddy -c \"Print :<key>\" <plist>` is supported";
  if (argc != 4 || std::string_view(argv[1]) != "-c") return fail(std::string(usage));
  std::string_view command = argv[2];
  if (!command.starts_with("Print :")) return fail(std::string(usage));
  const std::string_view key = command.substr(7);
  if (key.empty() || key.find(':') != std::string_view::npos) return fail("only a top-level key can be printed");
  const auto doc = qlm_core::read_file_whole(argv[3], kMaxPlist);
  if (!doc) return fail("Error Reading File: " + std::string(argv[3]));
  if (doc->starts_with("bplist")) return fail("binary property lists are not supported: " + std::string(argv[3]));
  // A document that cannot be read has no entries.
  const auto plist = qlm_core::plist::read_xml(*doc);
  const std::string entry = "Print: Entry, \":" + std::string(key) + "\", ";
  if (!plist || !plist->is_object() || !plist->contains(key)) return fail(entry + "Does Not Exist");
  const auto& value = plist->at(std::string(key));
  if (!value.is_string()) return fail(entry + "not a string");
  std::printf("%s\n", value.get_ref<const std::string&>().c_str());
  return 0;
}
