#include "install/installer_form.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "devices/tool_runner.hpp"

namespace tamrisk::install {

InstallerForm installer_form_from_help(std::string_view help) {
  std::size_t start = 0;
  while (start <= help.size()) {
    auto end = help.find('\n', start);
    if (end == std::string_view::npos) end = help.size();
    auto line = help.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      line.remove_prefix(first);
      if (line.starts_with("install") && (line.size() == 7 || line[7] == ' ' || line[7] == '\t' || line[7] == '\r'))
        return InstallerForm::subcommands;
    }
    start = end + 1;
  }
  return InstallerForm::options;
}

InstallerForm installer_form(const std::filesystem::path& program) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, InstallerForm> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(program); it != known.end()) return it->second;
  }
  // Outside the lock: the run takes a moment, and a second caller running the
  // help again learns the same.
  auto help = devices::run_device_tool(program, {"--help"}, devices::ToolRunOptions{std::chrono::seconds(10)});
  // A help that could not be read says nothing about the program: this call
  // guesses, and the next one asks again.
  if (!help) return InstallerForm::subcommands;
  const InstallerForm form = installer_form_from_help(*help);
  std::lock_guard lock(mutex);
  return known.emplace(program, form).first->second;
}

std::vector<std::string> install_arguments(InstallerForm form, const std::string& udid, const std::string& package) {
  if (form == InstallerForm::subcommands) return {"-u", udid, "install", package};
  return {"-u", udid, "-i", package};
}

std::vector<std::string> list_arguments(InstallerForm form, const std::string& udid, const std::string& bundle_id) {
  if (form == InstallerForm::subcommands)
    return {"-u",          udid, "list", "--user", "--xml", "-b",         bundle_id, "-a",
            "CFBundleIdentifier", "-a", "Path", "-a",     "IsPlaceholder", "-a", "IsDemotedApp", "-a",
            "ApplicationType"};
  // 1.1 cannot narrow the list to one bundle id or name the attributes of its
  // XML answer; asking for user applications only keeps the system ones out.
  return {"-u", udid, "-l", "-o", "list_user", "-o", "xml"};
}

}  // namespace tamrisk::install
