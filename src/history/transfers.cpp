#include "history/transfers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "platform/runtime.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t local_days(std::uint64_t at_ms, std::int32_t tz_offset) {
  // Wrapping arithmetic: a time beyond the signed range reads as a negative
  // one rather than overflowing.
  const std::uint64_t local = at_ms - static_cast<std::uint64_t>(static_cast<std::int64_t>(tz_offset) * 60'000);
  return floor_div(static_cast<std::int64_t>(local), kDayMs);
}

// The civil date of a day count since 1970-01-01, over eras of 400 years.
std::string civil_text(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // Written by hand: a journal's every transfer needs its day.
  std::string out;
  if (y < 0) out.push_back('-');
  const std::string year = std::to_string(y < 0 ? -static_cast<unsigned long long>(y) : static_cast<unsigned long long>(y));
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out.push_back('-');
  out.push_back(static_cast<char>('0' + m / 10));
  out.push_back(static_cast<char>('0' + m % 10));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + d / 10));
  out.push_back(static_cast<char>('0' + d % 10));
  return out;
}


std::string_view app_status(std::string_view item_status) {
  if (item_status == "installed") return "installed";
  if (item_status == "skipped") return "skipped";
  if (item_status == "cancelled" || item_status == "account_skipped") return "cancelled";
  if (item_status == "pending") return "pending";
  if (item_status == "installing" || item_status == "downloading") return "installing";
  return "failed";
}

int preview_class(std::string_view status) {
  if (status == "failed") return 0;
  if (status == "none" || status == "pending" || status == "cancelled") return 2;
  return 1;
}

std::string_view preview_status(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "installed" || status == "skipped") return "done";
  return "pending";
}

struct Entry {
  std::string_view status;
  std::uint64_t attempt = 0;
  bool running = false;
};

// What is needed of an application's attempt list to choose its status.
struct AppTrack {
  std::string_view bundle_id;
  const Item* item = nullptr;
  std::uint64_t item_run = 0;
  std::optional<Entry> last, last_installed, last_failed_or_skipped;
};

// The outcome of one application from its attempt list: the last install;
// else a download or install still going on in a running attempt; else the
// last failure or skip; else the last entry. Without entries it is "none", at
// the run of its latest item.
AppEntry item_status_closure(const AppTrack& app) {
  AppEntry e{app.bundle_id, "none", app.item_run, app.item};
  std::optional<Entry> chosen;
  if (app.last_installed)
    chosen = app.last_installed;
  else if (app.last && app.last->running && (app.last->status == "installing" || app.last->status == "pending"))
    chosen = app.last;
  else if (app.last_failed_or_skipped)
    chosen = app.last_failed_or_skipped;
  else
    chosen = app.last;
  if (chosen) {
    e.status = chosen->status;
    e.attempt = chosen->attempt;
  }
  return e;
}

}  // namespace

std::string local_day(std::uint64_t at_ms, std::int32_t tz_offset) {
  return civil_text(local_days(at_ms, tz_offset));
}

bool is_blocked(const Run& run) { return run.kind && *run.kind == "blocked"; }

Run live_run(const Live& live, std::uint64_t now) {
  Run run;
  run.id = live.id;
  run.started_at = live.started_at;
  run.finished_at = std::max(live.started_at, now);
  run.outcome = "ok";
  run.device = {live.target.model, "", ""};
  run.placeholders = live.placeholders;
  run.items = live.items;
  run.kind = "run";
  if (!live.target.label.empty()) run.device_label = live.target.label;
  run.source = live.source;
  run.phone_key = live.udid_hash;
  return run;
}

std::string GroupKey::str() const {
  std::string out;
  out.reserve(day.size() + 1 + phone.size());
  out.append(day).append("|").append(phone);
  return out;
}

bool GroupKey::operator==(std::string_view text) const {
  return text.size() == day.size() + 1 + phone.size() && text.starts_with(day) && text[day.size()] == '|' &&
         text.ends_with(phone);
}

Grouping select_runs(const Journal& journal, const std::vector<Live>& attempts, std::int32_t tz_offset,
                     std::uint64_t now) {
  Grouping out;
  out.journal = &journal;
  out.live.lower_words();
  std::vector<Uuid> live_ids;
  for (const auto& a : attempts) live_ids.push_back(a.id);
  std::sort(live_ids.begin(), live_ids.end());
  for (const auto& a : attempts)
    if (a.admitted) out.live.add(out.live_runs.emplace_back(live_run(a, now)));
  // Runs are grouped by day and phone number. An attempt's phone takes the
  // journal's number for the same text, or a number of its own past them.
  std::vector<std::uint32_t> live_phone;
  {
    std::vector<std::pair<std::string_view, std::uint32_t>> own;
    for (const auto& e : out.live.runs) {
      const std::string_view text = out.live.phone(e);
      if (auto id = journal.find_phone(text)) {
        live_phone.push_back(*id);
        continue;
      }
      auto it = std::find_if(own.begin(), own.end(), [&](const auto& p) { return p.first == text; });
      if (it == own.end())
        it = own.insert(own.end(), {text, static_cast<std::uint32_t>(journal.phone_count() + own.size())});
      live_phone.push_back(it->second);
    }
  }

  // Phones are shared out among threads; each groups its phones' runs by
  // sorting them by phone and start (a day follows from its start), so a
  // group's runs come out in their order.
  struct Item {
    std::uint32_t phone;
    std::uint32_t at;  // the top bit: a run of an attempt
    std::uint64_t started;
  };
  constexpr std::uint32_t kRunning = 0x80000000u;
  auto ref_of = [&](const Item& item) { return RunRef{item.at & ~kRunning, (item.at & kRunning) != 0}; };
  auto item_before = [&](const Item& a, const Item& b) {
    if (a.phone != b.phone) return a.phone < b.phone;
    if (a.started != b.started) return a.started < b.started;
    return out.entry(ref_of(a)).id < out.entry(ref_of(b)).id;
  };
  auto group_before = [](const TransferGroup& a, const TransferGroup& b) {
    // The same start is the same day, so the keys differ in their phones.
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.key.phone > b.key.phone;
  };
  const std::size_t threads =
      journal.runs.size() < 20'000 ? 1 : std::min<std::size_t>(platform::usable_processors(), 16);
  std::vector<util::BigVector<TransferGroup>> shares(threads);
  out.refs.resize(threads);
  out.days.resize(threads);
  // The journal's runs of each thread's phones, in one pass.
  util::BigVector<std::uint32_t> order(journal.runs.size());
  std::vector<std::size_t> from(threads + 1, 0);
  for (const IndexEntry& e : journal.runs) ++from[e.phone % threads + 1];
  for (std::size_t t = 0; t < threads; ++t) from[t + 1] += from[t];
  {
    std::vector<std::size_t> at(from.begin(), from.end() - 1);
    for (std::uint32_t i = 0; i < journal.runs.size(); ++i) order[at[journal.runs[i].phone % threads]++] = i;
  }
  side_by_side(threads, [&](std::size_t t) {
    util::BigVector<Item> items;
    items.reserve(from[t + 1] - from[t] + out.live.runs.size());
    for (std::size_t k = from[t]; k < from[t + 1]; ++k) {
      const std::uint32_t i = order[k];
      const IndexEntry& e = journal.runs[i];
      if (!live_ids.empty() && std::binary_search(live_ids.begin(), live_ids.end(), e.id)) continue;
      items.push_back({e.phone, i, e.started_at});
    }
    for (std::uint32_t k = 0; k < out.live.runs.size(); ++k)
      if (live_phone[k] % threads == t) items.push_back({live_phone[k], k | kRunning, out.live.runs[k].started_at});
    std::sort(items.begin(), items.end(), item_before);
    // A phone's days follow its starts, except across the end of the signed
    // range, where a start reads as a day before 1970 (an edited journal, a
    // restored run): such a phone's runs are put in order of their days, so
    // that each day stays one transfer.
    for (std::size_t i = 0; i < items.size();) {
      std::size_t end = i + 1;
      bool ordered = true;
      for (; end < items.size() && items[end].phone == items[i].phone; ++end)
        ordered = ordered && local_days(items[end - 1].started, tz_offset) <= local_days(items[end].started, tz_offset);
      if (!ordered)
        std::sort(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(end),
                  [&](const Item& a, const Item& b) {
                    const std::int64_t da = local_days(a.started, tz_offset), db = local_days(b.started, tz_offset);
                    return da != db ? da < db : item_before(a, b);
                  });
      i = end;
    }
    util::BigVector<RunRef>& refs = out.refs[t];
    refs.reserve(items.size());
    TextTable& days = out.days[t];
    util::BigVector<TransferGroup>& groups = shares[t];
    groups.reserve(items.size());
    std::int64_t last_days = 0;
    std::string_view last_day;
    for (std::size_t i = 0; i < items.size();) {
      const std::int64_t day = local_days(items[i].started, tz_offset);
      std::size_t end = i + 1;
      while (end < items.size() && items[end].phone == items[i].phone &&
             local_days(items[end].started, tz_offset) == day)
        ++end;
      const std::size_t first = refs.size();
      for (std::size_t k = i; k < end; ++k) refs.push_back(ref_of(items[k]));
      if (last_day.empty() || last_days != day) {
        last_days = day;
        last_day = days[days.intern(civil_text(day))];
      }
      const std::string_view phone = out.index_of(refs[first]).phone(out.entry(refs[first]));
      groups.push_back({{last_day, phone}, std::span<const RunRef>(refs.data() + first, end - i), items[i].started});
      i = end;
    }
    std::sort(groups.begin(), groups.end(), group_before);
  });

  if (threads == 1) {
    out.groups = std::move(shares[0]);
    return out;
  }
  std::size_t total = 0;
  for (const auto& share : shares) total += share.size();
  out.groups.reserve(total);
  std::vector<std::size_t> next(threads, 0);
  while (out.groups.size() < total) {
    std::size_t best = threads;
    for (std::size_t t = 0; t < threads; ++t)
      if (next[t] < shares[t].size() && (best == threads || group_before(shares[t][next[t]], shares[best][next[best]])))
        best = t;
    out.groups.push_back(shares[best][next[best]++]);
  }
  return out;
}

GroupRuns load_group(const Grouping& grouping, const TransferGroup& group) {
  GroupRuns out;
  for (const RunRef& ref : group.runs) {
    if (ref.running) {
      out.views.push_back({&grouping.live_runs[ref.at], true});
    } else if (auto run = grouping.journal->load(grouping.journal->runs[ref.at])) {
      out.views.push_back({&out.runs.emplace_back(std::move(*run)), false});
    }
  }
  return out;
}

std::vector<AppEntry> status_counts(const std::vector<RunView>& runs) {
  std::vector<AppTrack> apps;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::uint64_t i = 0; i < runs.size(); ++i) {
    const Run& run = *runs[i].run;
    const bool blocked = is_blocked(run);
    for (const auto& item : run.items) {
      auto [it, added] = index.try_emplace(item.bundle_id, apps.size());
      if (added) {
        apps.emplace_back();
        apps.back().bundle_id = item.bundle_id;
      }
      AppTrack& app = apps[it->second];
      // The latest item (name, icon, origin) is the one of the last run that
      // holds the application, blocked or not.
      app.item = &item;
      app.item_run = i;
      if (blocked) continue;
      const Entry e{app_status(item.status), i, runs[i].running};
      app.last = e;
      if (e.status == "installed") app.last_installed = e;
      if (e.status == "failed" || e.status == "skipped") app.last_failed_or_skipped = e;
    }
  }

  std::vector<AppEntry> out;
  out.reserve(apps.size());
  for (const auto& app : apps) out.push_back(item_status_closure(app));
  return out;
}

SearchFacts search_facts(const std::vector<RunView>& runs, const NumberMap& numbers) {
  SearchFacts f;
  for (const auto& v : runs)
    if (auto it = numbers.find(v.run->id); it != numbers.end())
      f.number = f.number ? std::max(*f.number, it->second) : it->second;
  const Run& last = *runs.back().run;
  f.target = {last.device.model, last.device_label.value_or("")};
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    if (it->run->source) {
      f.source = it->run->source;
      break;
    }

  std::string text = f.target.model;
  auto add = [&text](std::string_view part) {
    text.push_back(' ');
    text += part;
  };
  add(f.target.label);
  if (f.number) add(std::to_string(*f.number));
  if (f.source) {
    add(f.source->model);
    add(f.source->label);
  }
  for (const auto& v : runs) {
    for (const auto& item : v.run->items) add(item.name);
    for (const auto& item : v.run->items)
      if (item.account) add(*item.account);
    for (const auto& item : v.run->items)
      if (item.use) add(item.use->mask);
    for (const auto& item : v.run->items) {
      if (item.buy && item.buy->fp) f.fingerprints.push_back(*item.buy->fp);
      if (item.use && item.use->fp) f.fingerprints.push_back(*item.use->fp);
    }
  }
  f.search_text = util::unicode_lower(text);
  return f;
}

SearchFacts search_facts(const Grouping& grouping, const TransferGroup& group, const NumberMap& numbers,
                         std::optional<std::string_view> wanted) {
  SearchFacts f;
  for (const RunRef& ref : group.runs)
    if (auto it = numbers.find(grouping.entry(ref).id); it != numbers.end())
      f.number = f.number ? std::max(*f.number, it->second) : it->second;
  const RunIndex& last_index = grouping.index_of(group.runs.back());
  const IndexEntry& last = grouping.entry(group.runs.back());
  f.target = {std::string(last_index.model(last)), std::string(last_index.label(last))};
  for (auto it = group.runs.rbegin(); it != group.runs.rend(); ++it)
    if (auto source = grouping.index_of(*it).source(grouping.entry(*it))) {
      f.source = DeviceRef{std::string(source->first), std::string(source->second)};
      break;
    }
  std::string head = f.target.model;
  head.push_back(' ');
  head += f.target.label;
  if (f.number) head += " " + std::to_string(*f.number);
  if (f.source) head += " " + f.source->model + " " + f.source->label;
  // Lower-casing goes character by character, so the runs' words, lowered in
  // the index, join the lowered head unchanged.
  f.search_text = util::unicode_lower(head);
  const std::uint64_t wanted_hash = wanted ? RunIndex::hash_fingerprint(*wanted) : 0;
  bool maybe_wanted = false;
  for (const RunRef& ref : group.runs) {
    const RunIndex& index = grouping.index_of(ref);
    const IndexEntry& e = index.runs[ref.at];
    f.search_text.push_back(' ');
    if (index.words_lowered()) {
      index.append_words(e, f.search_text);
    } else {
      std::string words;
      index.append_words(e, words);
      f.search_text += util::unicode_lower(words);
    }
    for (std::uint32_t i = 0; wanted && !maybe_wanted && i < e.fps; ++i)
      maybe_wanted = index.fingerprint_hash(e, i) == wanted_hash;
  }
  if (maybe_wanted) {
    const GroupRuns runs = load_group(grouping, group);
    if (!runs.views.empty()) f.fingerprints = search_facts(runs.views, numbers).fingerprints;
  }
  return f;
}

TransferSummary aggregate_days(std::string_view key, std::string_view day, const std::vector<RunView>& runs,
                               const NumberMap& numbers) {
  TransferSummary s;
  s.key = key;
  s.day = day;
  const auto apps = status_counts(runs);

  for (const auto& a : apps) {
    ++s.counts.all;
    if (a.status == "installed") ++s.counts.installed;
    else if (a.status == "skipped") ++s.counts.skipped;
    else if (a.status == "failed") ++s.counts.failed;
    else if (a.status == "cancelled") ++s.counts.cancelled;
    else if (a.status == "pending") ++s.counts.pending;
    else if (a.status == "installing") ++s.counts.installing;
    else ++s.counts.none;
    const auto& from = a.item->from;
    if (from && *from == "lib") ++s.from.lib;
    else if (from && *from == "stub") ++s.from.stub;
    else ++s.from.src;
  }

  const RunView* last_open = nullptr;
  const Run* last_blocked = nullptr;
  bool running = false;
  for (const auto& v : runs) {
    if (is_blocked(*v.run)) {
      last_blocked = v.run;
    } else {
      last_open = &v;
      running = running || v.running;
    }
  }

  if (running)
    s.state = "live";
  else if (s.counts.all > 0 && s.counts.installed + s.counts.skipped == s.counts.all)
    s.state = "ok";
  else if (last_open && last_open->run->outcome == "stopped")
    s.state = "stopped";
  else if (last_open && s.counts.installed > 0)
    s.state = "warn";
  else if (last_open)
    s.state = "bad";
  else
    s.state = "none";
  s.problem = (s.state != "ok" && s.state != "live") || last_blocked != nullptr;

  s.started_at = runs.front().run->started_at;
  std::uint64_t finished = 0;
  for (const auto& v : runs) {
    s.started_at = std::min(s.started_at, v.run->started_at);
    finished = std::max(finished, v.run->finished_at);
  }
  if (s.state != "live") s.finished_at = finished;
  s.attempts = runs.size();

  if (last_blocked) {
    s.blocked_stage = last_blocked->stage;
    s.blocked_reason = last_blocked->reason;
  }
  if (last_open && last_open->run->stop) s.stop_code = last_open->run->stop->code;

  const Run& last = *runs.back().run;
  // The Apple ID: the one most items of the decisive run used.
  const Run& decisive = last_open ? *last_open->run : last;
  std::vector<std::pair<const Account*, std::uint64_t>> uses;
  for (const auto& item : decisive.items) {
    if (!item.use) continue;
    auto seen = std::find_if(uses.begin(), uses.end(), [&](const auto& u) { return u.first->mask == item.use->mask; });
    if (seen == uses.end())
      uses.emplace_back(&*item.use, 1);
    else
      ++seen->second;
  }
  if (!uses.empty()) {
    const auto* best = &uses.front();
    for (const auto& u : uses)
      if (u.second >= best->second) best = &u;
    s.login = *best->first;
  } else if (!decisive.accounts.empty()) {
    s.login = Account{decisive.accounts.front(), std::nullopt};
  }

  for (const auto& a : apps)
    if (a.status == "installing") {
      s.current = a.item->name;
      break;
    }

  std::vector<const AppEntry*> order;
  order.reserve(apps.size());
  for (const auto& a : apps) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(),
                   [](const AppEntry* a, const AppEntry* b) { return preview_class(a->status) < preview_class(b->status); });
  for (std::size_t i = 0; i < order.size() && i < 5; ++i)
    s.preview.push_back({order[i]->item->bundle_id, order[i]->item->name, order[i]->item->icon,
                         preview_status(order[i]->status)});

  static_cast<SearchFacts&>(s) = search_facts(runs, numbers);
  return s;
}

}  // namespace tamrisk::history
