/*
 * Turns the Codex CLI's model catalogue into an order of preference and picks one model from it.
 * JSON bytes pass through Catalog::from_json and CatalogModel::from_json into parse_ranking, which
 * filters, sorts and keeps only the slugs. ranking() feeds that parser from the cache file first
 * and otherwise from the output of run_with_timeout, while choose() matches the finished order
 * against what is on offer. Bad input or a failed run yields no ranking rather than an error.
 */
#include "codex/default_model.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "binpath.hpp"
#include "codex/atomic.hpp"
#include "platform/runtime.hpp"
#include "util/process.hpp"

namespace velnor::codex::default_model {
namespace {

namespace fs = std::filesystem;
namespace process = util::process;
using util::json::ordered_json;

constexpr std::string_view kRecord = "struct CatalogModel";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Rewrites the positional form as an object and hands it back to from_json, so both forms obey the
// same field rules. That second call sees an object, so the recursion ends there.
std::expected<CatalogModel, std::string> from_array(const ordered_json& j) {
    if (j.empty() || j.size() > 3)
        return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected " + std::string(kRecord) +
                               " with 3 elements");
    ordered_json object = ordered_json::object();
    const char* names[] = {"slug", "priority", "visibility"};
    // Shorter arrays fill only the leading names: ["m", 5] becomes {"slug": "m", "priority": 5},
    // and visibility is left to its default.
    for (std::size_t i = 0; i < j.size(); ++i) object[names[i]] = j[i];
    return CatalogModel::from_json(object);
}

}  // namespace

std::expected<CatalogModel, std::string> CatalogModel::from_json(const ordered_json& j) {
    if (j.is_array()) return from_array(j);
    auto r = util::json::Reader::open(j, kRecord);
    if (!r) return std::unexpected(r.error());
    CatalogModel m;
    // Field errors surface at finish(), so m must not be used before that check passes.
    r->required("slug", m.slug).defaulted("priority", m.priority).defaulted("visibility", m.visibility);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    return m;
}

std::expected<Catalog, std::string> Catalog::from_json(const ordered_json& j) {
    auto r = util::json::Reader::open(j, "struct Catalog");
    if (!r) return std::unexpected(r.error());
    std::optional<ordered_json> models;
    r->optional("models", models);
    if (auto done = r->finish(); !done) return std::unexpected(done.error());
    Catalog c;
    // No model list still makes a valid, empty catalogue; parse_ranking is what turns it into "no
    // ranking".
    if (!models) return c;
    if (!models->is_array()) return std::unexpected(std::string("invalid type: ") +
                                                    std::string(util::json::type_name(*models)) + ", expected a sequence");
    for (const ordered_json& entry : *models) {
        auto m = CatalogModel::from_json(entry);
        // One malformed entry rejects the whole catalogue, so a partly read list never gets
        // ranked.
        if (!m) return std::unexpected(m.error());
        c.models.push_back(std::move(*m));
    }
    return c;
}

std::optional<std::vector<std::string>> parse_ranking(std::string_view bytes) {
    auto doc = util::json::parse(bytes, util::json::Duplicates::Reject);
    if (!doc) return std::nullopt;
    auto catalog = Catalog::from_json(*doc);
    if (!catalog) return std::nullopt;
    std::vector<CatalogModel> listed;
    std::copy_if(catalog->models.begin(), catalog->models.end(), std::back_inserter(listed),
                 [](const CatalogModel& m) { return m.visibility == "list"; });
    if (listed.empty()) return std::nullopt;
    // Stability matters: a, b and c with priorities 2, 1 and 1 come out as b, c, a, with b and c
    // in catalogue order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const CatalogModel& a, const CatalogModel& b) { return a.priority < b.priority; });
    std::vector<std::string> out;
    for (CatalogModel& m : listed) out.push_back(std::move(m.slug));
    return out;
}

std::vector<std::string> ranking(const fs::path& codex_home) {
    // The bundled program goes first, so a `codex` found elsewhere is run only if the bundled one
    // is absent or does not finish successfully.
    std::vector<fs::path> programs{fs::path(kBundledCodex)};
    if (auto found = binpath::find("codex")) programs.push_back(*found);
    return ranking(codex_home, programs);
}

std::vector<std::string> ranking(const fs::path& codex_home, const std::vector<fs::path>& programs,
                                 std::chrono::milliseconds limit) {
    // The outer test covers a failed read, the inner one a missing file. A cache that exists but
    // ranks nothing also falls through to the programs.
    if (auto cache = atomic::read_bytes_if_exists(codex_home / "models_cache.json"); cache && *cache) {
        if (auto ranked = parse_ranking(**cache)) return *ranked;
    }
    for (const fs::path& program : programs) {
        // Checked before each program, so no new child is started during shutdown.
        if (platform::runtime::stopping()) break;
        std::error_code ec;
        // The error_code overload reports a missing or unreadable path as false instead of
        // throwing, which simply skips that candidate.
        if (!fs::is_regular_file(program, ec)) continue;
        RunResult run = run_with_timeout(program, limit);
        // The first program that succeeds decides, even when its catalogue ranks nothing.
        if (run.end == RunEnd::Finished) return parse_ranking(run.output).value_or(std::vector<std::string>{});
    }
    return {};
}

RunResult run_with_timeout(const fs::path& program, std::chrono::milliseconds limit) {
    auto child = process::spawn(
        {program.native(), {"debug", "models", "--bundled"}, std::nullopt, process::Stdio::Null, process::Stdio::Pipe,
         process::Stdio::Null});
    if (!child) return {};

    // The reader drains the pipe while we poll, so a large catalogue never blocks the child. It is
    // detached: after a kill it ends when the pipe closes, and nobody waits for it.
    auto output = std::make_shared<std::promise<std::expected<std::string, error::Error>>>();
    // This future comes from a promise, not std::async, so dropping it on an early return does not
    // wait for the reader. The shared pointer keeps the promise alive for the detached thread
    // after this function has returned.
    auto read = output->get_future();
    try {
        std::thread([output, fd = std::move(child->stdout_pipe)]() mutable {
            output->set_value(process::read_to_end(fd));
            fd.close();
        }).detach();
    } catch (const std::system_error&) {
        return {RunEnd::Failed, {}};
    }

    // A steady clock keeps wall-clock changes from moving the limit. Each round polls for exit
    // before comparing the time, so a child seen to have exited counts even past the deadline,
    // while a kill may come about one poll interval late.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<process::ExitStatus> status;
    for (;;) {
        auto polled = child->try_wait();
        // The outer value says whether polling worked, the inner one whether the child has exited;
        // an empty inner value means it is still running.
        if (!polled) return {RunEnd::Failed, {}};
        if (*polled) {
            status = **polled;
            break;
        }
        // The program is killed as well when the application is on its way out.
        if (std::chrono::steady_clock::now() >= deadline || platform::runtime::stopping()) {
            (void)child->kill();
            (void)child->wait();
            return {RunEnd::Killed, {}};
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (!status->success()) return {RunEnd::Failed, {}};
    // Exit alone does not mean the pipe has been drained, so this waits for the reader to reach
    // the end of the output.
    auto bytes = read.get();
    if (!bytes) return {RunEnd::Failed, {}};
    return {RunEnd::Finished, std::move(*bytes)};
}

std::optional<std::string> choose(const std::optional<std::string>& current, const std::vector<std::string>& ranking,
                                  const std::vector<std::string>& available) {
    // An empty offer says nothing about the current model, so that model is kept. With no current
    // model the loop below finds nothing in an empty offer either.
    if (current && (available.empty() || contains(available, *current))) return std::nullopt;
    // The ranking decides, not the order of the offer: ranking x, y, z against an offer of z, y
    // gives y.
    for (const std::string& model : ranking) {
        if (contains(available, model)) return model;
    }
    return std::nullopt;
}

}  // namespace velnor::codex::default_model
