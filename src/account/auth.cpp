#include "account/auth.hpp"

#include "account/downloads.hpp"

namespace tamrisk::auth {

bool is_active_phase(std::string_view phase) {
  return phase == "starting" || phase == "email" || phase == "password" || phase == "code" || phase == "waiting";
}

app::CmdResult<util::Unit> AuthControl::set_logout_preference(bool keep_login,
                                                              const std::optional<std::filesystem::path>& app_data,
                                                              AuthControl& auth, downloads::DownloadControl& downloads) {
  std::lock_guard lock(auth.mutex);
  return downloads.set_exit_choice(app_data, keep_login, is_active_phase(auth.phase));
}

}  // namespace tamrisk::auth
