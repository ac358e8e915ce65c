#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace velnor::diagnostics {

// A proxy variable's value with any user name and password replaced by "***".
std::string mask_proxy_userinfo(std::string_view value);

// The operating system's proxy settings: runs `scutil --proxy` and appends what it reports,
// split into what this program honours and what it does not, and the effect.
void os_proxy_section(std::string& out, const std::filesystem::path& scutil = "/usr/sbin/scutil");

// The lines of os_proxy_section for the given `scutil --proxy` output.
void describe_os_proxy(std::string& out, std::string_view scutil_output);

// Lines of the hosts file that pin the AI vendors' hosts or another gateway's.
void hosts_section(std::string& out, const std::filesystem::path& hosts = "/etc/hosts");

// Lines of the home directory's shell start-up files that mention the tools or their vendors.
void shell_rc_section(std::string& out);

// One shell line with long key-like words masked; quoting, "=" and spacing stay.
std::string redact_rc_line(std::string_view line);

}  // namespace velnor::diagnostics
