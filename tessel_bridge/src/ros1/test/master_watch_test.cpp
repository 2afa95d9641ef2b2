// The master watch's decisions, look by look: when a master counts as new (its
// process id, the node's name, the node's registrations), what a silent master
// costs in lines, and when the node must not take its name back.
#include "ros1/master_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessel::ros1 {
namespace {

using Name = MasterSighting::Name;

// One step of a case: a look and the action it must give, or (no look) the
// registrations that the last RegisterAgain asked for going through.
struct Step {
  // nullopt means no look at all. The step instead reports that the registrations asked for by the
  // last RegisterAgain went through.
  std::optional<MasterSighting> seen;
  WatchAction expected = WatchAction::None;
};

using Registrations = std::set<std::string>;
// What the master lists of a node that has made all its endpoints.
const Registrations kEverything = {"pub /rosout", "pub /tsl_all", "sub /send", "srv /get_loggers"};

// An answered look at the master with process id pid, giving the state of the node's name there
// and the registrations it lists. These are kEverything unless a case gives fewer or others.
Step look(int pid, Name name, WatchAction expected, Registrations listed = kEverything) {
  return {MasterSighting{true, pid, name, std::move(listed)}, expected};
}
// A default-constructed sighting, standing for a master that did not answer.
Step silence(WatchAction expected) { return {MasterSighting{}, expected}; }
// The expected action is never compared: the loop calls registered_with for this step instead.
Step registered() { return {std::nullopt, WatchAction::None}; }

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(MasterWatch, DecidesLookByLook) {
  using A = WatchAction;
  // Read together, the cases show the rules. A new process id, an Unknown name, or a listing that
  // lost registrations all count as a new master and give RegisterAgain, while a listing that only
  // grows does not. An outage gives one SayGone, and SayBack on return unless RegisterAgain is
  // due. RegisterAgain repeats until registered_with is called. A Foreign name gives GiveWay on a
  // new master after a gap, but None on the same master.
  const Case cases[] = {
      {"the same master, again and again",
       {look(10, Name::Ours, A::None), look(10, Name::Ours, A::None), look(10, Name::Ours, A::None)}},
      {"a master that stops answering costs one line, and one when it is back",
       {look(10, Name::Ours, A::None), silence(A::SayGone), silence(A::None), silence(A::None),
        look(10, Name::Ours, A::SayBack), look(10, Name::Ours, A::None), silence(A::SayGone)}},
      {"a new master after a gap: registered once, then quiet",
       {look(10, Name::Ours, A::None), silence(A::SayGone), look(11, Name::Unknown, A::RegisterAgain), registered(),
        look(11, Name::Ours, A::None), look(11, Name::Ours, A::None)}},
      {"a restart between two looks",
       {look(10, Name::Ours, A::None), look(11, Name::Unknown, A::RegisterAgain), registered(),
        look(11, Name::Ours, A::None)}},
      {"a new master that has some of the node already (an endpoint made after the restart)",
       {look(10, Name::Ours, A::None), look(11, Name::Ours, A::RegisterAgain), registered(),
        look(11, Name::Ours, A::None)}},
      {"a new master under the old process id (a fresh container) that does not know the node",
       {look(1, Name::Ours, A::None), look(1, Name::Unknown, A::RegisterAgain), registered(),
        look(1, Name::Ours, A::None)}},
      {"the first look already finds a master without the node",
       {look(10, Name::Unknown, A::RegisterAgain), registered(), look(10, Name::Ours, A::None)}},
      {"registrations that did not go through are tried again at the next look",
       {look(10, Name::Ours, A::None), look(11, Name::Unknown, A::RegisterAgain), silence(A::SayGone),
        look(11, Name::Ours, A::RegisterAgain), registered(), look(11, Name::Ours, A::None)}},
      {"a new master under the old process id that already knows the name, by an endpoint made after the restart",
       {look(1, Name::Ours, A::None), look(1, Name::Ours, A::RegisterAgain, {"pub /late"}), registered(),
        look(1, Name::Ours, A::None, {"pub /rosout", "pub /tsl_all", "sub /send", "srv /get_loggers", "pub /late"})}},
      {"endpoints made since the last look are no restart",
       {look(10, Name::Ours, A::None, {"pub /rosout"}), look(10, Name::Ours, A::None, {"pub /rosout", "sub /send"}),
        look(10, Name::Ours, A::None), look(10, Name::Ours, A::None)}},
      {"registrations cut short on a master under the same process id are tried again",
       {look(1, Name::Ours, A::None), silence(A::SayGone), look(1, Name::Unknown, A::RegisterAgain, {}),
        silence(A::SayGone), look(1, Name::Ours, A::RegisterAgain, {"pub /rosout"}), registered(),
        look(1, Name::Ours, A::None)}},
      {"the same master that lost the node's registrations while it was away",
       {look(10, Name::Ours, A::None), silence(A::SayGone), look(10, Name::Ours, A::RegisterAgain, {"pub /rosout"})}},
      {"another node took the name on the same master: its shutdown request ends this one",
       {look(10, Name::Ours, A::None), look(10, Name::Foreign, A::None)}},
      {"another node took the name on a new master first: give way",
       {look(10, Name::Ours, A::None), silence(A::SayGone), look(11, Name::Foreign, A::GiveWay, {"pub /other"})}},
      {"what the master lists under a name another node took is that node's: no sign of a new master",
       {look(10, Name::Ours, A::None), look(10, Name::Foreign, A::None, {"pub /other"})}},
  };
  for (const Case& c : cases) {
    // A fresh watch per case, so no decision carries over from one case into the next.
    MasterWatch watch;
    // The process id of the last master that answered. registered_with is told this one, tying the
    // registrations to the master seen most recently.
    std::optional<int> last_pid;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (!step.seen) {
        // A registered() step before any answered look has no master to name, so the case fails.
        ASSERT_TRUE(last_pid) << c.what;
        watch.registered_with(*last_pid);
        continue;
      }
      // Silent looks keep the earlier process id.
      if (step.seen->answered) last_pid = step.seen->master_pid;
      // The message names the case and the step index, so a failure points at a single look.
      EXPECT_EQ(watch.next(*step.seen), step.expected) << c.what << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace tessel::ros1
