// The grouped speech scheduler (version 4): adjacent lines are grouped by time pressure, or
// by the cloud's "dub_group", and every group plays at one speed between 1.0 and the limit.
#include "timeline/scheduler.hpp"
#include "timeline/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace dubloom::timeline {
namespace detail {
namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Equality classes of values under the comparison rules, numbered in order of appearance.
class Classes {
 public:
  // The next number is the count of classes before insertion. Numbers start at 0, which leaves -1
  // free to mean absent in Unit.
  int of(const Json& value) {
    const auto [it, added] = classes_.try_emplace(canonical_key(value), static_cast<int>(classes_.size()));
    return it->second;
  }

 private:
  std::unordered_map<std::string, int> classes_;
};

double finite_or_nan(const Json* value) {
  if (!value || !value->is_number()) return NOT_A_NUMBER;
  const double x = value->get<double>();
  return std::isfinite(x) ? x : NOT_A_NUMBER;
}

bool is_valid_number(double value) { return std::isfinite(value); }

// Walks the units from left to right, cuts them into groups and gives each group one speed. It
// holds references to the units and the outcome, so both must outlive it.
class Scheduler {
 public:
  Scheduler(const std::vector<Unit>& units, double total, double speed_limit, Outcome& out)
      : units_(units), n_(units.size()), total_(total), limit_(speed_limit), out_(out) {}

  // Single-level placement of already validated units.
  void run_single() {
    // One unit without a "dub_group" switches the whole list to grouping by time pressure. With
    // explicit groups only neighbours are joined, so a value that returns after a different one
    // starts a new group.
    const bool explicit_groups =
        n_ > 0 && std::all_of(units_.begin(), units_.end(), [](const Unit& u) { return u.dub_group >= 0; });
    out_.placed.assign(n_, Placed{});
    int group = 0;
    for (std::size_t first = 0; first < n_;) {
      std::size_t last = first;
      if (explicit_groups) {
        while (last + 1 < n_ && units_[last + 1].dub_group == units_[first].dub_group) ++last;
      } else {
        last = pressure_group(first);
      }
      // The first group that cannot be played ends the run. Only its records are reported, and the
      // placements already made are dropped, so a failed outcome never carries a partial plan.
      if (!plan_group(first, last, group)) {
        out_.ok = false;
        out_.code = "SPEECH_TOO_LONG";
        out_.failing.clear();
        for (std::size_t i = first; i <= last; ++i) out_.failing.push_back(i);
        out_.placed.clear();
        return;
      }
      ++group;
      first = last + 1;
    }
  }

 private:
  struct Room {
    double base, extended;
  };

  // Gives the seconds a group may fill, first within its own end and then with some of the silence
  // after it. Neither passes the next unit's start or the total. A start may lie up to 1 ms past
  // the total, which makes the room negative, so callers clamp it.
  Room room(std::size_t first, std::size_t last) const {
    const double following = last + 1 < n_ ? units_[last + 1].start : total_;
    const double last_end = units_[last].end;
    const double tail_gap = std::max(0.0, following - last_end);
    // For a last unit with a budget, the first 0.2 s of the following silence stays free and at
    // most 0.3 s is used; a silence of 0.8 s or more gives nothing. A unit from 10 to 12 with the
    // next at 12.5 has a base of 2.0 s and an extended room of 2.3 s.
    const double allowance = tail_gap < 0.8 ? std::min(0.3, std::max(0.0, tail_gap - 0.2)) : 0.0;
    const double extension = units_[last].budget ? allowance : GAP_TOLERANCE;
    const double start = units_[first].start;
    return {std::min(std::min(total_, following), last_end) - start,
            std::min(std::min(total_, following), last_end + extension) - start};
  }

  // Groups formed by time pressure do not cross a long enough silence or a change of speaker.
  bool boundary(std::size_t left, std::size_t right) const {
    return units_[right].start - units_[left].end >= GAP_TOLERANCE ||
           units_[left].speaker != units_[right].speaker;
  }

  // Picks the last unit of a group starting at `first`. A unit stays alone when neither it nor the
  // next one needs more than ACCEPT_SPEED. Otherwise the group grows, so that a crowded line can
  // borrow time from its neighbours.
  std::size_t pressure_group(std::size_t first) const {
    std::size_t last = first;
    const bool own_fast = units_[first].actual > std::max(0.0, room(first, first).base) * ACCEPT_SPEED;
    const bool next_fast = first + 1 < n_ && units_[first + 1].actual >
                                                 (units_[first + 1].end - units_[first + 1].start) * ACCEPT_SPEED;
    if (!own_fast && !next_fast) return last;
    double actual = 0.0 + units_[first].actual;
    while (last + 1 < n_ && last - first + 1 < static_cast<std::size_t>(MAX_GROUP_SIZE) &&
           !boundary(last, last + 1)) {
      ++last;
      actual = actual + units_[last].actual;
      // Growth stops as soon as the speech alone fits at ACCEPT_SPEED. Pauses are not counted
      // here; plan_group decides how much of them survives.
      if (actual <= std::max(0.0, room(first, last).base - SAFETY) * ACCEPT_SPEED) break;
    }
    return last;
  }

  // Finds one speed for the group and places its units, or returns false without writing any
  // placement when that speed exceeds the limit.
  bool plan_group(std::size_t first, std::size_t last, int group) {
    double actual = 0.0;
    bool any_budget = false;
    for (std::size_t i = first; i <= last; ++i) {
      actual = actual + units_[i].actual;
      any_budget = any_budget || units_[i].budget;
    }
    gaps_.clear();
    reserved_.clear();
    double gap_sum = 0.0, reserved_sum = 0.0;
    for (std::size_t i = first + 1; i <= last; ++i) {
      // Units may overlap, and the clamp counts such a pair as having no pause.
      const double gap = std::max(0.0, units_[i].start - units_[i - 1].end);
      // The shortened pause is 0.2 s for gaps of at least 0.25 s and nothing for smaller ones, so
      // gaps of 0.5 and 0.1 s become 0.2 and 0. If no unit in the group has a budget, the
      // shortened pauses are all zero.
      const double reserve = any_budget ? (gap >= 0.25 ? std::min(gap, 0.2) : 0.0) : 0.0;
      gaps_.push_back(gap);
      reserved_.push_back(reserve);
      gap_sum = gap_sum + gap;
      reserved_sum = reserved_sum + reserve;
    }
    const Room r = room(first, last);
    struct Choice {
      double spoken, available;
      bool keep_pauses;
    };
    // The order is the preference: shorten the pauses before using the silence after the group,
    // and do both only as a last resort.
    const Choice choices[4] = {{actual + gap_sum, r.base, true},
                               {actual + reserved_sum, r.base, false},
                               {actual + gap_sum, r.extended, true},
                               {actual + reserved_sum, r.extended, false}};
    // If no choice plays within ACCEPT_SPEED, the last one stands. It has the least to play and
    // the most room, so it gives the lowest speed on offer, which may still be under the limit.
    const Choice* chosen = &choices[3];
    for (const Choice& choice : choices) {
      if (choice.spoken / ACCEPT_SPEED < choice.available) {
        chosen = &choice;
        break;
      }
    }
    // Speech is never slowed below 1.0. The 0.001 floor keeps the divisor positive when the room
    // is smaller than SAFETY; the speed then becomes very large and is normally refused by the
    // limit.
    const double speed = std::max(1.0, chosen->spoken / std::max(0.001, chosen->available - SAFETY));
    if (speed > limit_) return false;

    // The deadline uses the extended room even when the chosen layout stays within the base.
    const double deadline = units_[first].start + r.extended;
    double cursor = units_[first].start;
    for (std::size_t i = first; i <= last; ++i) {
      double gap_before = 0.0;
      if (i > first) {
        const double pause = chosen->keep_pauses ? gaps_[i - first - 1] : reserved_[i - first - 1];
        // Pauses were counted in the spoken time, so they must shrink by the same speed or the
        // group would overrun: at 1.2, a pause of 0.6 s lasts 0.5 s.
        gap_before = pause / speed;
        cursor = cursor + gap_before;
      }
      const double end = cursor + units_[i].actual / speed;
      out_.placed[i] = Placed{cursor, end, speed, deadline, gap_before, group};
      cursor = end;
    }
    return true;
  }

  const std::vector<Unit>& units_;
  std::size_t n_;
  double total_;
  double limit_;
  Outcome& out_;
  std::vector<double> gaps_, reserved_;
};

// Used when the timeline as a whole is unusable, so every record is named and not just one group.
void fail_all(Outcome& out, std::size_t n, const char* code) {
  out.ok = false;
  out.code = code;
  out.failing.clear();
  for (std::size_t i = 0; i < n; ++i) out.failing.push_back(i);
  out.placed.clear();
}

// Checks what the grouping relies on: finite numbers, positive durations and starts that never go
// back. Equal starts and overlaps pass, and so does an empty list when the total is positive.
bool valid_timeline(const std::vector<Unit>& units, double total) {
  if (!is_valid_number(total) || !(total > 0.0)) return false;
  // An end may pass the total by 1 ms.
  const double limit = total + 0.001;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (!is_valid_number(u.start) || !is_valid_number(u.end) || !is_valid_number(u.actual)) return false;
    if (!(0.0 <= u.start && u.start < u.end && u.end <= limit && u.actual > 0.0)) return false;
    if (i > 0 && u.start < units[i - 1].start) return false;
  }
  return true;
}

// Several lines synthesised as one audio task are planned as one parent unit.
void run_two_level(const std::vector<Unit>& units, double total, double speed_limit, Outcome& out) {
  std::vector<Unit> parents;
  std::vector<std::size_t> first_member;  // parents' first member, then members follow in order
  std::vector<std::size_t> parent_of(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    // Only adjacent units of one task are merged. The first member supplies the parent's times,
    // speaker, group and budget, and is the only one that must have the task fields; the others
    // add just their duration.
    if (parents.empty() || u.task != parents.back().id) {
      if (!u.has_task_start) throw MissingField("audio_task_start");
      if (!u.has_task_end) throw MissingField("audio_task_end");
      if (u.dub_group < 0) throw MissingField("dub_group");
      Unit parent;
      parent.id = u.task;
      parent.start = u.task_start;
      parent.end = u.task_end;
      parent.actual = 0.0;
      parent.speaker = u.speaker;
      parent.dub_group = u.dub_group;
      parent.budget = u.budget;
      parents.push_back(parent);
      first_member.push_back(i);
    }
    parents.back().actual = parents.back().actual + u.actual;
    parent_of[i] = parents.size() - 1;
  }

  // Parents keep the default task of -1, so this call takes the single-level path and does not
  // recurse again. A task time that is not a number was read as NaN and fails validation there.
  const Outcome inner = run(parents, total, speed_limit);
  if (!inner.ok) {
    // Failing parents are translated back to records by task class, so the caller gets indices
    // into its own list.
    std::unordered_set<int> tasks;
    for (std::size_t p : inner.failing) tasks.insert(parents[p].id);
    out.ok = false;
    out.code = inner.code;
    out.failing.clear();
    for (std::size_t i = 0; i < units.size(); ++i)
      if (tasks.count(units[i].task)) out.failing.push_back(i);
    out.placed.clear();
    return;
  }
  out.placed.assign(units.size(), Placed{});
  // Members follow each other without a pause at the parent's speed. With a parent starting at 10
  // and a speed of 1.25, members of 2 and 1 s take 10 to 11.6 and 11.6 to 12.4. Only the first
  // carries the parent's gap.
  double cursor = 0.0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Placed& parent = inner.placed[parent_of[i]];
    const bool first = first_member[parent_of[i]] == i;
    if (first) cursor = parent.start;
    const double end = cursor + units[i].actual / parent.speed;
    out.placed[i] = Placed{cursor, end, parent.speed, parent.deadline, first ? parent.gap_before : 0.0,
                           parent.group};
    cursor = end;
  }
}

}  // namespace

Units read_units(const Json& segments) {
  if (!segments.is_array()) throw InvalidValue("timing segments must be a list");
  Units out;
  out.units.reserve(segments.size());
  // One numbering serves all the fields, so class numbers are comparable across them but are not
  // indices into anything.
  Classes classes;
  for (const auto& record : segments) {
    Unit u;
    // Bad values do not throw here. They become NaN, and validation later reports them as
    // INVALID_TIMELINE.
    u.start = finite_or_nan(find_field(record, "start"));
    u.end = finite_or_nan(find_field(record, "end"));
    u.actual = finite_or_nan(find_field(record, "actual_duration"));
    u.speaker = classes.of(field_or_null(record, "speaker_id"));
    u.id = classes.of(field_or_null(record, "id"));
    u.budget = !field_or_null(record, "duration_budget_seconds").is_null();
    // A "dub_group" or "audio_task_id" that is present but null still gets a class, so it does not
    // count as absent.
    if (const Json* group = find_field(record, "dub_group")) u.dub_group = classes.of(*group);
    if (const Json* task = find_field(record, "audio_task_id")) u.task = classes.of(*task);
    const Json* task_start = find_field(record, "audio_task_start");
    const Json* task_end = find_field(record, "audio_task_end");
    u.has_task_start = task_start != nullptr;
    u.has_task_end = task_end != nullptr;
    u.task_start = finite_or_nan(task_start);
    u.task_end = finite_or_nan(task_end);
    for (const char* key : {"start", "end", "audio_task_start", "audio_task_end"}) {
      const Json* value = find_field(record, key);
      // A null time counts as non-numeric too; only a missing key is passed over.
      if (value && !value->is_number()) out.non_numeric_time = true;
    }
    out.units.push_back(u);
  }
  return out;
}

Outcome run(const std::vector<Unit>& units, double total, double speed_limit) {
  Outcome out;
  if (!valid_timeline(units, total)) {
    fail_all(out, units.size(), "INVALID_TIMELINE");
    return out;
  }
  // Two-level planning needs a task on every unit. A single one without it makes the list plan
  // line by line.
  const bool two_level =
      !units.empty() && std::all_of(units.begin(), units.end(), [](const Unit& u) { return u.task >= 0; });
  if (two_level) {
    run_two_level(units, total, speed_limit, out);
  } else {
    Scheduler(units, total, speed_limit, out).run_single();
  }
  return out;
}

Json planned_record(const Json& record, const Placed& placed) {
  // Six is the number of fields set below, so the copy does not reallocate even if the record
  // holds none of them. An existing start and end are overwritten in place with the planned times.
  Json copy = copy_with_room(record, 6);
  set_field(copy, "start", placed.start);
  set_field(copy, "end", placed.end);
  set_field(copy, "speed", placed.speed);
  set_field(copy, "timing_group", placed.group);
  set_field(copy, "deadline", placed.deadline);
  set_field(copy, "gap_before", placed.gap_before);
  return copy;
}

// The indices refer to positions in the planned list, so `records` must have the same order and
// length, though its times may be retimed.
void raise(const Outcome& outcome, const Json& records) {
  Json segments = Json::array();
  for (std::size_t i : outcome.failing) segments.push_back(records[i]);
  throw PlanningError(outcome.code, std::move(segments));
}

}  // namespace detail

Json schedule(const Json& segments, const Json& total, double speed_limit) {
  const detail::Units units = detail::read_units(segments);
  // A total that is not a finite number becomes NaN and ends as INVALID_TIMELINE naming every
  // record.
  const double length = detail::finite_or_nan(&total);
  const detail::Outcome outcome = detail::run(units.units, length, speed_limit);
  if (!outcome.ok) detail::raise(outcome, segments);
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(units.units.size());
  for (std::size_t i = 0; i < units.units.size(); ++i)
    out.push_back(detail::planned_record(segments[i], outcome.placed[i]));
  return out;
}

}  // namespace dubloom::timeline
