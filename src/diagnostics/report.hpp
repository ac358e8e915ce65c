#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace velnor::diagnostics {

// The outside sources the report reads beside the user's and the system's own files.
struct ReportSources {
    std::filesystem::path scutil = "/usr/sbin/scutil";
    std::filesystem::path hosts = "/etc/hosts";
};

// The plain-text report for support: everything that decides where the two tools send their
// requests and with which key, every secret masked. Reads only; each failure becomes a line,
// so the error side is never produced.
std::expected<std::string, std::string> collect(const ReportSources& sources = {});

}  // namespace velnor::diagnostics
