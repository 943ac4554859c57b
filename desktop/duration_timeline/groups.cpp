// Validation of the version-6 rows and their grouping.
//
// Every refusal, whatever its reason, becomes PlanningError "INVALID_TIMELINE" naming all
// rows; the reasons given to Refused below are for the reader of this code only.
#include "duration_timeline/duration_timeline.hpp"
#include "duration_timeline/reading.hpp"
#include "timeline/records.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace dubloom::duration_timeline {

using timeline::field_or_null;
using timeline::required_field;
using timeline::same_field;
using timeline::same_value;
using timeline::truthy;

namespace {

// Derives from std::exception so that _validated_groups() catches it together with the errors
// thrown by the field readers.
struct Refused : std::runtime_error {
  explicit Refused(const char* reason) : std::runtime_error(reason) {}
};

void require(bool condition, const char* reason) {
  if (!condition) throw Refused(reason);
}

// What validation reads of one row before the rows are grouped.
struct RowFacts {
  double source_start = 0.0;
  double source_end = 0.0;
  double speech_start = 0.0;
  double speech_end = 0.0;
  double spoken = 0.0;
  // Borrowed from the input rows: the row's "window_id" in a fixed plan, otherwise its "id".
  const Json* key = nullptr;  // the group key
};

// The fixed-window fields that every row of one group must share.
constexpr const char* SHARED_WINDOW_FIELDS[] = {"timing_plan_id",        "window_start",
                                                "window_end",            "window_deadline",
                                                "window_budget_seconds", "window_pause_seconds",
                                                "window_members"};

// True when the list holds some value twice (under the comparison rules).
bool has_repeats(const Json& values) {
  // A short list is compared pair by pair, at most 120 comparisons, without building strings.
  // Longer lists use a hash set, which relies on canonical_key() giving equal text for values that
  // same_value() holds equal.
  if (values.size() <= 16) {
    for (std::size_t i = 0; i < values.size(); ++i)
      for (std::size_t j = i + 1; j < values.size(); ++j)
        if (same_value(values[i], values[j])) return true;
    return false;
  }
  std::unordered_set<std::string> distinct;
  for (const auto& value : values)
    if (!distinct.insert(timeline::canonical_key(value)).second) return true;
  return false;
}

// previous_members: the members list of the row before, already found free of repeats.
void check_fixed_row(const Json& row, const Json& plan_id, double a, double b, double total,
                     const Json* previous_members) {
  require(timeline::is_identity(required_field(row, "window_id")), "fixed window identity");
  const Json& own_plan = required_field(row, "timing_plan_id");
  require(own_plan.is_string(), "fixed plan identity");
  require(same_value(own_plan, plan_id), "mixed plans");
  const double ws = _number_field(row, "window_start");
  const double we = _number_field(row, "window_end");
  const double dl = _number_field(row, "window_deadline");
  const double bg = _number_field(row, "window_budget_seconds");
  const double ps = _number_field(row, "window_pause_seconds");
  // The row's source span a to b lies inside the window, the window ends by its deadline, and the
  // deadline lies within the source. Only the upper limits taken from other fields have 1 ms of
  // slack.
  require(0.0 <= ws && ws <= a && a < b && b <= we + 0.001 && we <= dl && dl <= total + 0.001 &&
              bg > 0.0 && ps >= 0.0,
          "fixed window bounds");
  const Json& members = required_field(row, "window_members");
  require(members.is_array() && !members.empty(), "fixed member identity");
  const Json& source_id = required_field(row, "window_source_id");
  require(std::any_of(members.begin(), members.end(), [&](const Json& m) { return same_value(m, source_id); }),
          "fixed member identity");
  // Rows of one group carry the same list: it is searched for repeats once.
  if (!(previous_members && same_value(members, *previous_members)))
    require(!has_repeats(members), "fixed member identity");
}

// The checks of a fixed group as a whole; returns the seconds it may borrow.
double check_fixed_group(const MatchedGroup& group, double following, bool last) {
  const Json& first = *group.rows.front();
  for (const Json* row : group.rows) {
    // Comparing with the first row is enough to make all rows agree, so the checks below read
    // these fields from that row alone.
    for (const char* key : SHARED_WINDOW_FIELDS)
      require(same_value(required_field(*row, key), required_field(first, key)), "inconsistent fixed window");
    require(same_field(*row, first, "speaker_id") && same_field(*row, first, "channel_id"),
            "speaker/channel boundary");
  }
  // The source ids in row order with neighbouring repeats merged: rows A, A, B give A, B. One
  // source unit may thus be split over several rows.
  std::vector<const Json*> source_ids;
  for (std::size_t i = 0; i < group.rows.size(); ++i) {
    const Json& row = *group.rows[i];
    const Json& source_id = required_field(row, "window_source_id");
    if (i > 0) {
      const Json& left = *group.rows[i - 1];
      require(same_field(left, row, "scene_id"), "explicit scene/pause boundary");
      const bool new_sentence = !same_value(required_field(left, "window_source_id"), source_id);
      // The boundary flags count only where a new source unit begins; between pieces of the same
      // unit they are ignored. The scene, by contrast, must match across every adjacent pair.
      require(!(new_sentence && (truthy(field_or_null(row, "scene_boundary_before")) ||
                                 truthy(field_or_null(row, "pause_boundary_before")))),
              "explicit scene/pause boundary");
    }
    if (source_ids.empty() || !same_value(*source_ids.back(), source_id)) source_ids.push_back(&source_id);
  }
  // The merged ids must equal the declared members in number and order. As the members hold no
  // repeats, a source that returns after another one, as in A, B, A, is refused here.
  const Json& members = required_field(first, "window_members");
  require(members.size() == source_ids.size(), "missing group members");
  for (std::size_t i = 0; i < source_ids.size(); ++i)
    require(same_value(members[i], *source_ids[i]), "missing group members");

  const double ws = _number_field(first, "window_start");
  const double we = _number_field(first, "window_end");
  const double dl = _number_field(first, "window_deadline");
  const double bg = _number_field(first, "window_budget_seconds");
  const double ps = _number_field(first, "window_pause_seconds");
  require(std::fabs(ws - group.start) <= 0.001 && std::fabs(we - group.end) <= 0.001, "changed source window");

  const double gap_sum = _sum(group.gaps);
  // Gaps between pieces of one split unit are part of gap_sum but need not be part of the declared
  // pause. With gaps of 0.3 and 0.2, an unsplit group must declare 0.5, while a split one may
  // declare less.
  const bool split = group.rows.size() > source_ids.size();
  require(split ? ps <= gap_sum + 0.001 : std::fabs(ps - gap_sum) <= 0.001, "changed group budget");
  // The budget is the span without its pauses: a group from 10.0 to 16.0 with a pause of 0.5 must
  // declare 5.5.
  require(std::fabs(bg - ((group.end - group.start) - ps)) <= 0.001, "changed group budget");

  const double borrowed = dl - group.end;
  const double tail_gap = std::max(0.0, following - group.end);
  double allowed = 0.0;
  // Borrowing leaves 0.2 s of the following gap free. The last group may take up to 1 s; an
  // earlier one up to 0.3 s, and nothing when the gap is 0.8 s or longer. For earlier groups a gap
  // of 0.4 allows 0.2 and a gap of 0.7 allows 0.3; a last group with 2.0 s left may take 1.0.
  if (last)
    allowed = std::min(1.0, std::max(0.0, tail_gap - 0.2));
  else if (tail_gap < 0.8)
    allowed = std::min(0.3, std::max(0.0, tail_gap - 0.2));
  require(!(borrowed > allowed + 0.001 || dl > following + 0.001), "borrowed meaningful pause");
  return borrowed;
}

// Works in passes: the rows are checked singly, then gathered into groups, then each group is
// checked against its neighbours, which needs the start of the group after it.
std::vector<MatchedGroup> checked_groups(const Json& rows, const Json& total_value) {
  require(timeline::is_finite_number(total_value) && total_value.get<double>() > 0.0, "source duration");
  const double total = total_value.get<double>();
  require(rows.is_array() && !rows.empty(), "no rows");

  std::size_t fixed_rows = 0;
  for (const auto& row : rows) {
    require(row.is_object(), "row is not a record");
    if (truthy(field_or_null(row, "timing_plan_id"))) ++fixed_rows;
  }
  // Either all rows belong to a fixed plan or none do; the first row's plan id then serves as the
  // reference for the others.
  require(fixed_rows == 0 || fixed_rows == rows.size(), "partial fixed plan");
  const bool fixed = fixed_rows > 0;
  const Json& plan_id = field_or_null(rows.front(), "timing_plan_id");

  // Rows, one by one.
  std::vector<RowFacts> facts(rows.size());
  std::unordered_set<std::string> seen_ids;
  double previous_end = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    RowFacts& fact = facts[i];
    const Json& id = required_field(row, "id");
    require(timeline::is_identity(id), "unit identity");
    require(seen_ids.insert(timeline::canonical_key(id)).second, "duplicate unit");

    const Json& match = required_field(row, "duration_match");
    const double a = _number_field(match, "start");
    const double b = _number_field(match, "end");
    const double t = _number_field(match, "target_seconds");
    // Rows must come in time order, overlapping the previous one by no more than 1 ms, and the
    // stored target must agree with the window's length.
    require(0.0 <= a && a < b && b <= total + 0.001 && a >= previous_end - 0.001 &&
                std::fabs((b - a) - t) <= 0.001,
            "source order");
    previous_end = b;
    fact.source_start = a;
    fact.source_end = b;
    std::tie(fact.speech_start, fact.speech_end, fact.spoken) = spoken_bounds(row);

    if (fixed) {
      // The previous row has passed this same check, so its members list is known to be free of
      // repeats.
      check_fixed_row(row, plan_id, a, b, total, i > 0 ? timeline::find_field(rows[i - 1], "window_members") : nullptr);
      fact.key = &required_field(row, "window_id");
    } else {
      // Ids are unique by now, so each row forms a group of its own.
      fact.key = &id;
    }
  }

  // Grouping: runs of equal keys; a key may begin one run only.
  std::vector<MatchedGroup> groups;
  std::unordered_set<std::string> began;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowFacts& fact = facts[i];
    if (groups.empty() || !same_value(*fact.key, groups.back().id)) {
      // A key seen in an earlier run is refused: A, A, B, A fails at the last row.
      require(began.insert(timeline::canonical_key(*fact.key)).second, "noncontiguous group");
      MatchedGroup group;
      group.id = *fact.key;
      group.start = fact.source_start;
      groups.push_back(std::move(group));
    }
    // Taken after the push_back above, which may move the groups in memory.
    MatchedGroup& group = groups.back();
    // Groups are unbroken runs, so the row before belongs to the same group. The gap can be
    // slightly negative because of the 1 ms allowed for overlap.
    if (!group.rows.empty()) group.gaps.push_back(fact.source_start - facts[i - 1].source_end);
    group.rows.push_back(&rows[i]);
    group.positions.push_back(i);
    // Overwritten by each row, so it ends up as the last row's end.
    group.end = fact.source_end;
    group.spoken.push_back(fact.spoken);
    group.source_starts.push_back(fact.source_start);
    group.speech_starts.push_back(fact.speech_start);
    group.speech_ends.push_back(fact.speech_end);
  }

  // Groups, one by one.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    MatchedGroup& group = groups[g];
    const bool last = g + 1 == groups.size();
    // What the group may run up to: the start of the next group, or the end of the source for the
    // last one.
    const double following = last ? total : groups[g + 1].start;
    group.borrowed = fixed ? check_fixed_group(group, following, last) : 0.0;
    require(group.start >= (g == 0 ? -0.001 : groups[g - 1].end - 0.001), "overlapping windows");
    group.span = group.end - group.start;
    group.source_speech_seconds = (group.end - group.start) - _sum(group.gaps);
  }
  return groups;
}

}  // namespace

std::vector<MatchedGroup> _validated_groups(const Json& rows, const Json& total) {
  try {
    return checked_groups(rows, total);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The error carries the rows as a list, so input that is not a list is replaced by an empty
    // one.
    throw timeline::PlanningError("INVALID_TIMELINE", rows.is_array() ? rows : Json::array());
  }
}

}  // namespace dubloom::duration_timeline
