// The two command-line forms of ideviceinstaller. Version 1.2 takes the
// subcommands "install" and "list"; Debian's 1.1 knows only the options "-i"
// and "-l". Which form a given program speaks is learnt once per process from
// its help text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::install {

enum class InstallerForm { subcommands, options };

// Which form the help text shows: subcommands when a line begins with the
// word "install" (1.1 lists "-i, --install" instead).
InstallerForm installer_form_from_help(std::string_view help);

// The form of the program at `program`, from a bounded run of its help;
// remembered per program once its help was read. A program whose help cannot
// be read is taken to speak the subcommand form for this call only.
InstallerForm installer_form(const std::filesystem::path& program);

// "-u UDID install PATH", or "-u UDID -i PATH".
std::vector<std::string> install_arguments(InstallerForm form, const std::string& udid, const std::string& package);

// The user applications of one bundle id as an XML property list, or, in the
// older form, every user application (the caller filters by bundle id).
std::vector<std::string> list_arguments(InstallerForm form, const std::string& udid, const std::string& bundle_id);

}  // namespace tamrisk::install
