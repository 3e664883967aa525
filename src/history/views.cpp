/*
 * Answers the history page by copying the attempts in progress, locking the journal, grouping both
 * into transfers and building JSON from the groups. Each command hands with_groups a function that
 * runs under the journal lock. The list first filters the groups by day and search facts, then
 * loads whole runs for the transfers of the requested page; the calendar loads the runs of each
 * transfer in its month. Groups and day texts are passed around as pointers and string views, so
 * the grouping must outlive that work, while the returned JSON holds its own copies.
 */
#include "history/views.hpp"

#include <algorithm>

#include "history/sync_state.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace {

// Upper bound of a page: transfer_page clamps the query's limit to 1..100, so a limit of 0 gives
// one transfer and 500 gives 100.
constexpr std::uint64_t kMaxPage = 100;
// numbers.json holds one short member per run ever numbered.

Json counts_json(const StatusCounts& c) {
  return {{"all", c.all},         {"installed", c.installed}, {"skipped", c.skipped},
          {"failed", c.failed},   {"cancelled", c.cancelled}, {"pending", c.pending},
          {"installing", c.installing}, {"none", c.none}};
}

// decode_one moves i past the character it reads, so the bytes from start to i are that character
// and go into the word unchanged. Repeated, leading or trailing white space yields no empty words,
// and a blank text yields an empty list.
std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = util::detail::decode_one(text, i);
    if (util::is_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The result points into grouping.groups and is null when no group has the key.
const TransferGroup* find_group(const Grouping& grouping, std::string_view key) {
  for (const auto& g : grouping.groups)
    if (g.key == key) return &g;
  return nullptr;
}

// Copies the attempts so that attempts_mutex is released before the slower work on the journal
// begins.
std::vector<Live> attempts_snapshot(HistoryControl& control) {
  std::lock_guard lock(control.attempts_mutex);
  std::vector<Live> out;
  out.reserve(control.attempts.size());
  for (const auto& [id, live] : control.attempts) out.push_back(live);
  return out;
}

// The common road of the three views: the attempts' snapshot, the journal
// (loaded on first use) under its lock, the grouping; `answer` builds the
// reply while the lock is held.
template <class F>
CmdResult<Json> with_groups(shell::AppHandle& app, HistoryControl& control, std::int32_t tz_offset, bool searched,
                            F&& answer) {
  // The snapshot comes before the journal lock, so the two mutexes are not nested here. An attempt
  // found both in the snapshot and in the journal is shown once, because select_runs leaves out
  // the journal's run.
  const auto attempts = attempts_snapshot(control);
  auto dir = history_dir(app);
  if (!dir) return util::Err{std::move(dir).error()};
  // Held until the answer is built: the grouping points into the journal, and a change to it
  // meanwhile could leave those references dangling.
  std::lock_guard lock(control.journal_mutex);
  if (auto loaded = control.load_journal(*dir / "runs.jsonl"); !loaded) return util::Err{std::move(loaded).error()};
  // Must precede the filter, whose search_facts call relies on lower-cased words. A query without
  // words never reaches that call, so the work is skipped.
  if (searched) control.journal->lower_words();
  const Grouping grouping = select_runs(*control.journal, attempts, tz_offset, control.now());
  return answer(grouping, *control.journal);
}

}  // namespace

std::vector<const TransferGroup*> run_filter_closure(const Grouping& grouping, const TransferQuery& query,
                                                     const NumberMap& numbers) {
  const Search search = prepare_search(query);
  // The search looks at a few facts of each transfer; only the page's own
  // transfers need a whole summary.
  std::vector<const TransferGroup*> kept;
  for (const auto& g : grouping.groups) {
    // Days are YYYY-MM-DD, so comparing the texts compares the dates. Both ends are included: from
    // 2024-03-05 to 2024-03-07 keeps three days.
    if (query.from && g.key.day < *query.from) continue;
    if (query.to && g.key.day > *query.to) continue;
    if (!search.words.empty()) {
      // Without a wanted fingerprint search_facts leaves the fingerprint list empty, and
      // account_matches could then never accept a transfer by its account.
      std::optional<std::string_view> wanted;
      if (search.account_fp && *search.account_fp) wanted = **search.account_fp;
      if (!account_matches(search, search_facts(grouping, g, numbers, wanted))) continue;
    }
    kept.push_back(&g);
  }
  return kept;
}

Json transfer_attempts_closure(const std::vector<RunView>& runs) {
  Json attempts = Json::array();
  for (const auto& v : runs) attempts.push_back(run_view_json(v));
  return attempts;
}

// The result points at the query's models and fingerprint, so the query must outlive it. "№"
// becomes a space: "№12 iPhone" gives the words "12" and "iphone", and a lone "№" gives none,
// which matches everything.
Search prepare_search(const TransferQuery& query) {
  Search s;
  s.models = &query.models;
  s.account_fp = &query.account_fp;
  const std::string lowered = util::unicode_lower(util::trim_white_space(query.q));
  s.words = white_space_words(util::replace_all(lowered, "№", " "));
  return s;
}

// Accepts on any one of three grounds: all words occur in the search text, as substrings and in
// any order; the target or source model is listed; or an item has the account fingerprint. The
// last two therefore accept a transfer even when its text lacks the words.
bool account_matches(const Search& search, const SearchFacts& summary) {
  if (search.words.empty()) return true;
  if (std::all_of(search.words.begin(), search.words.end(),
                  [&](const std::string& w) { return summary.search_text.find(w) != std::string::npos; }))
    return true;
  if (search.models && !search.models->empty()) {
    const auto& m = *search.models;
    if (std::find(m.begin(), m.end(), summary.target.model) != m.end()) return true;
    if (summary.source && std::find(m.begin(), m.end(), summary.source->model) != m.end()) return true;
  }
  if (search.account_fp && *search.account_fp) {
    const auto& fp = **search.account_fp;
    const auto& fps = summary.fingerprints;
    if (std::find(fps.begin(), fps.end(), fp) != fps.end()) return true;
  }
  return false;
}

// Absent optional values are written as null, so the object has the same members for each
// transfer.
Json to_json(const TransferSummary& s) {
  Json j = Json::object();
  j["key"] = s.key;
  j["day"] = s.day;
  j["number"] = json_or_null(s.number);
  j["startedAt"] = s.started_at;
  j["finishedAt"] = json_or_null(s.finished_at);
  j["state"] = s.state;
  j["problem"] = s.problem;
  j["attempts"] = s.attempts;
  j["blockedStage"] = json_or_null(s.blocked_stage);
  j["blockedReason"] = json_or_null(s.blocked_reason);
  j["stopCode"] = json_or_null(s.stop_code);
  j["target"] = to_json(s.target);
  j["source"] = s.source ? to_json(*s.source) : Json(nullptr);
  j["from"] = {{"src", s.from.src}, {"stub", s.from.stub}, {"lib", s.from.lib}};
  j["login"] = s.login ? to_json(*s.login) : Json(nullptr);
  j["counts"] = counts_json(s.counts);
  j["current"] = json_or_null(s.current);
  Json preview = Json::array();
  for (const auto& p : s.preview)
    preview.push_back({{"bundleId", p.bundle_id}, {"name", p.name}, {"icon", json_or_null(p.icon)}, {"status", p.status}});
  j["preview"] = std::move(preview);
  return j;
}

Json run_view_json(const RunView& v) {
  Json j = to_json(*v.run);
  j["running"] = v.running;
  return j;
}

Json transfer_page(const Grouping& grouping, const TransferQuery& query, const NumberMap& numbers,
                   std::uint64_t unreadable) {
  const auto filtered = run_filter_closure(grouping, query, numbers);

  const std::uint64_t page_size = std::clamp<std::uint64_t>(query.limit, 1, kMaxPage);
  // The cursor is the key of the last transfer already shown, and the page starts just after it. A
  // key that is not among the filtered transfers leaves start at the end, giving an empty page
  // instead of the first one again.
  std::size_t start = 0;
  if (query.before) {
    start = filtered.size();
    for (std::size_t i = 0; i < filtered.size(); ++i)
      if (filtered[i]->key == *query.before) {
        start = i + 1;
        break;
      }
  }
  // start never exceeds filtered.size(), so the subtraction cannot wrap. With 250 matches and a
  // limit of 100, the pages cover 0..100, 100..200 and 200..250.
  const std::size_t end = start + std::min<std::uint64_t>(page_size, filtered.size() - start);

  Json transfers = Json::array();
  std::map<std::string_view, std::uint64_t> days;
  for (std::size_t i = start; i < end; ++i) {
    const auto& g = *filtered[i];
    const GroupRuns runs = load_group(grouping, g);
    if (!runs.views.empty()) transfers.push_back(to_json(aggregate_days(g.key.str(), g.key.day, runs.views, numbers)));
    days.try_emplace(g.key.day, 0);
  }
  // Counts run over the whole filtered list, not just the page: if a day has five matches and the
  // page shows two, the day still gets 5. Days absent from the page are not reported.
  if (!days.empty())
    for (const auto* g : filtered)
      if (auto it = days.find(g->key.day); it != days.end()) ++it->second;
  Json days_json = Json::object();
  for (const auto& [day, n] : days) days_json[std::string(day)] = n;

  Json page = Json::object();
  page["transfers"] = std::move(transfers);
  page["days"] = std::move(days_json);
  page["total"] = filtered.size();
  // Null on the last page and on an empty one. With 250 matches the first page ends at 100 and
  // gives the key of index 99, from which the next call starts at 100.
  page["next"] = end > start && end < filtered.size() ? Json(filtered[end - 1]->key.str()) : Json(nullptr);
  page["unreadable"] = unreadable;
  // Taken before filtering, so a search without results can be told from a history without
  // transfers.
  page["any"] = !grouping.groups.empty();
  return page;
}

CmdResult<Json> transfer_detail(const Grouping& grouping, std::string_view key, const NumberMap& numbers) {
  const TransferGroup* g = find_group(grouping, key);
  const GroupRuns runs = g == nullptr ? GroupRuns{} : load_group(grouping, *g);
  // Covers both an unknown key and a group whose runs could not be loaded; past this point g is
  // not null.
  if (runs.views.empty()) return util::Err{history_error("Перенос не найден.")};
  Json attempts = transfer_attempts_closure(runs.views);
  Json apps = Json::array();
  // attempt is an index into the attempts array above, as both are built from the same views in
  // the same order.
  for (const auto& a : status_counts(runs.views))
    apps.push_back({{"bundleId", a.bundle_id}, {"status", a.status}, {"attempt", a.attempt}});
  Json out = Json::object();
  out["summary"] = to_json(aggregate_days(g->key.str(), g->key.day, runs.views, numbers));
  out["attempts"] = std::move(attempts);
  out["apps"] = std::move(apps);
  return out;
}

Json calendar_view(const Grouping& grouping, std::string_view month) {
  // Only the problem flag of the summary is used here, so no transfer numbers are loaded for the
  // calendar.
  const NumberMap none;
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> days;
  for (const auto& g : grouping.groups) {
    // The month is a plain prefix of the day: "2024-03" selects 2024-03-01 to 2024-03-31, and an
    // empty text selects every day.
    if (!g.key.day.starts_with(month)) continue;
    const GroupRuns runs = load_group(grouping, g);
    if (runs.views.empty()) continue;
    // A new day starts at 0 and 0. Three transfers, one with a problem, end as [3, 1]; days
    // without transfers are absent from the answer.
    auto& [all, problems] = days[g.key.day];
    ++all;
    if (aggregate_days(g.key.str(), g.key.day, runs.views, none).problem) ++problems;
  }
  Json out = Json::object();
  for (const auto& [day, n] : days) out[std::string(day)] = Json::array({n.first, n.second});
  return out;
}

CmdResult<Json> transfers(shell::AppHandle& app, HistoryControl& control, const TransferQuery& query) {
  const NumberMap numbers = load_numbers(app, control);
  // Uses the same word splitting as the filter, so the index is lower-cased exactly when the
  // filter will search it.
  const bool searched = !prepare_search(query).words.empty();
  return with_groups(app, control, query.tz_offset, searched, [&](const Grouping& grouping, const Journal& journal) {
    return CmdResult<Json>(transfer_page(grouping, query, numbers, journal.unreadable));
  });
}

CmdResult<Json> transfer(shell::AppHandle& app, HistoryControl& control, std::string_view key,
                         std::int32_t tz_offset) {
  const NumberMap numbers = load_numbers(app, control);
  return with_groups(app, control, tz_offset, false, [&](const Grouping& grouping, const Journal&) {
    return transfer_detail(grouping, key, numbers);
  });
}

CmdResult<Json> calendar(shell::AppHandle& app, HistoryControl& control, std::string_view month,
                         std::int32_t tz_offset) {
  return with_groups(app, control, tz_offset, false, [&](const Grouping& grouping, const Journal&) {
    return CmdResult<Json>(calendar_view(grouping, month));
  });
}

}  // namespace tamrisk::history
