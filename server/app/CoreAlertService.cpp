/*
 * Implements the alert side of the server core: creating, cancelling and resending alerts, reading
 * them back, and reporting workstations, nodes and counters. A new alert with group or OU targets
 * is first resolved through the directory, and those targets stay held until the engine has the
 * alert. Commit then stores the alert and its queued recipients in one store job, hands it to the
 * engine, and writes the engine's actions. Cancel, resend and forget go to the engine first and
 * use the store only to tell an ended alert from an unknown one. Reads run as store jobs whose
 * results come back through the done callbacks.
 */
#include "app/ServerCoreImpl.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory/Directory.h"
#include "text/AlertTextWriter.h"
#include "wire/Log.h"

namespace vigilon::server {

using namespace core;

namespace {

// The same text is also sent as the "alert.lossy" coded warning, with the page number as its
// "code_page" parameter.
std::string LossyWarning(const CodePage& page) {
  return "some characters cannot be shown on the workstations (code page " +
         std::to_string(page.Number()) + ") and were replaced by \"?\"";
}

// The separator goes only between parts: {"a","b"} with ", " gives "a, b", and an empty vector
// gives "".
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : separator) + part;
  return joined;
}

// A failed result with no value, carrying plain error text and the kind of failure.
template <class T>
ServiceResult<T> Refused(ServiceFailure failure, std::string error) {
  return {std::nullopt, std::move(error), failure};
}

// Also carries the coded text's code and parameters, so a client can show the refusal in its own
// words.
template <class T>
ServiceResult<T> Refused(ServiceFailure failure, CodedText text) {
  return {std::nullopt, std::move(text.message), failure, std::move(text.code),
          std::move(text.params)};
}

}  // namespace

// ---- AlertService ----

void ServerCore::Impl::CreateAlert(NewAlert request,
                                   std::function<void(ServiceResult<CreatedAlert>)> done) {
  // Shared because the alert outlives this call: the directory callback and the store job both
  // capture it.
  auto alert = std::make_shared<Alert>();
  alert->author = std::move(request.author);
  alert->subject = std::move(request.subject);
  alert->body = std::move(request.body);
  alert->createdAt = WallNow();
  alert->createdBy = std::move(request.createdBy);
  alert->targets = std::move(request.targets);
  alert->typedTargets = std::move(request.typedTargets);
  if (request.expiresInSeconds) {
    // Seconds become milliseconds: 3600 s gives an expiry of createdAt + 3,600,000.
    alert->expiresAt = alert->createdAt + *request.expiresInSeconds * 1000;
  }
  alert->urgent = request.urgent;
  PlanHooks hooks{std::move(request.claim), std::move(request.recorded)};

  // Only directory targets are checked here, and the first refused one fails the whole request
  // before anything is held or stored.
  std::vector<DirectoryTarget> wanted;
  for (const Target& target : alert->targets) {
    if (!target.IsDirectory()) continue;
    if (std::optional<CodedText> refusal = CheckTarget(target)) {
      return done(Refused<CreatedAlert>(ServiceFailure::BadRequest, std::move(*refusal)));
    }
    // The dereference relies on CheckTarget having already refused any text that Parse cannot
    // read.
    wanted.push_back(*DirectoryTarget::Parse(target.ToString()));
  }
  // With no directory targets there is nothing to resolve or hold, so the alert is committed at
  // once with empty extras.
  if (wanted.empty()) return Commit(std::move(alert), {}, {}, std::move(done), std::move(hooks));

  // Resolved before anything is stored: an unknown group is refused, not kept as an alert
  // that reaches nobody. Held meanwhile, so that no Retain drops them before the commit.
  Hold(wanted);
  // The callback captures `alert` and `wanted` by value, so both stay alive until the answer comes
  // on the io executor.
  directory->Resolve(
      wanted, io.get_executor(),
      [this, alert, wanted, done = std::move(done),
       hooks = std::move(hooks)](DirectoryAnswer answer) mutable {
        // Once stopped, the holds are released and the request is refused as Unavailable without
        // storing anything.
        if (stopped) {
          Release(wanted);
          return done(
              Refused<CreatedAlert>(ServiceFailure::Unavailable, "the server is stopping"));
        }
        CreatedAlert extras;
        std::vector<std::string> unknown, unknownNames, unavailable;
        std::string unavailableReason;
        std::optional<TimeMs> oldest;
        for (const TargetResolution& resolution : answer.targets) {
          const std::string text = resolution.target.ToString();
          switch (resolution.outcome) {
            case TargetResolution::Outcome::Found:
              extras.directory.push_back(
                  {text, static_cast<int64_t>(resolution.entry->logins.size()),
                   static_cast<int64_t>(resolution.entry->machines.size())});
              // Keeps the earliest resolvedAt among found entries: entries resolved at 1000 and
              // 4000 leave 1000, which sets the cache age reported below.
              oldest = std::min(oldest.value_or(resolution.entry->resolvedAt),
                                resolution.entry->resolvedAt);
              break;
            case TargetResolution::Outcome::Unknown:
              unknown.push_back(text + " (" + resolution.reason + ")");
              unknownNames.push_back(text);
              break;
            case TargetResolution::Outcome::Unavailable:
              unavailable.push_back(text);
              // Only the last reason is kept; it is appended to the message after all the
              // unavailable names.
              unavailableReason = resolution.reason;
              break;
          }
        }
        // Unknown targets win over unavailable ones: one unknown and one unavailable target give
        // BadRequest. The message lists each with its reason, the "targets" parameter only the
        // names.
        if (!unknown.empty()) {
          Release(wanted);
          return done(Refused<CreatedAlert>(
              ServiceFailure::BadRequest,
              CodedText{"directory.unknown", "unknown group or OU: " + Join(unknown, "; "),
                        {{"targets", Join(unknownNames, ", ")}}}));
        }
        // Members not resolved yet are refused as Unavailable, a failure the client may retry,
        // rather than storing an alert that reaches nobody.
        if (!unavailable.empty()) {
          Release(wanted);
          return done(Refused<CreatedAlert>(
              ServiceFailure::Unavailable,
              CodedText{"directory.unavailable",
                        "the directory holds no members of " + Join(unavailable, ", ") + " yet" +
                            (unavailableReason.empty() ? "" : ": " + unavailableReason),
                        {{"targets", Join(unavailable, ", ")}}}));
        }
        // The directory is unreachable but every target came from its cache: the alert is still
        // sent, with a warning. WallNow 125000 and oldest 5000 give 120 s; a clock that went back
        // gives 0.
        if (!answer.status.reachable && oldest) {
          const int64_t age = std::max<TimeMs>(0, WallNow() - *oldest) / 1000;
          extras.directoryCacheAgeSeconds = age;
          extras.warnings.push_back("the directory cannot be used (" +
                                    answer.status.lastError +
                                    "): the members of groups and OUs come from its cache, " +
                                    std::to_string(age) + " s old");
          extras.warningCodes.push_back(
              {"directory.cached",
               extras.warnings.back(),
               {{"age", std::to_string(age)}, {"error", answer.status.lastError}}});
        }
        // `wanted` becomes Commit's `held`, and Commit releases it on every path.
        Commit(alert, std::move(extras), std::move(wanted), std::move(done), std::move(hooks));
      });
}

// Returns nothing for any acceptable target; non-directory targets are always accepted here.
std::optional<CodedText> ServerCore::Impl::CheckTarget(const Target& target) const {
  if (!target.IsDirectory()) return std::nullopt;
  const std::string text = target.ToString();
  if (!directory) {
    return CodedText{"target.needsDirectory",
                     "group and OU targets need a directory, and this server has none "
                     "(serve --ldap-url): " + text,
                     {{"target", text}}};
  }
  if (!DirectoryTarget::Parse(text)) {
    return CodedText{"target.notDirectory",
                     "not a group or OU the directory can look up: " + text +
                         " (an OU is named by its DN, like ou:OU=Lyon,DC=example,DC=com)",
                     {{"target", text}}};
  }
  return std::nullopt;
}

// Stores the alert with a queued recipient for each known workstation it reaches, in one
// job, then hands it to the engine. `held` are the directory targets to release once the
// engine has the alert.
void ServerCore::Impl::Commit(std::shared_ptr<Alert> alert, CreatedAlert extras,
                              std::vector<DirectoryTarget> held,
                              std::function<void(ServiceResult<CreatedAlert>)> done,
                              PlanHooks hooks) {
  // Computed before the store job so that the lossy warning can be added to the answer afterwards.
  const bool lossy = WriteAlertText(*alert, *settings.codePage).lossy;
  // The id comes from the store, so the recipients are matched here and the job names them.
  // Whoever the engine reaches in the end (a hello or a forget in between) is written in the
  // delivery records that follow.
  SyncDirectory();
  // Shared and const so the store job and its callback read the same list of matched keys.
  auto reach =
      std::make_shared<const std::vector<WorkstationKey>>(engine.Matching(alert->targets));
  store->Submit(
      [record = *alert, reach, hooks](Store& db) {
        // When the claim hook refuses, nothing is inserted and id 0 comes back, which the callback
        // reads as the plan being taken.
        if (hooks.claim && !hooks.claim(db)) return AlertId{0};
        Alert inserted = record;
        db.InsertAlert(inserted);
        // One queued recipient per matched workstation, all carrying the id the insert just
        // assigned.
        std::vector<Recipient> queued(reach->size());
        for (size_t i = 0; i < reach->size(); ++i) {
          queued[i].alertId = inserted.id;
          queued[i].workstation = (*reach)[i];
        }
        if (!queued.empty()) db.SaveRecipients(queued);
        if (hooks.recorded) hooks.recorded(db, inserted.id);
        return inserted.id;
      },
      [this, alert, lossy, created = std::move(extras), held = std::move(held),
       done = std::move(done), reach](StoreResult<AlertId> saved) mutable {
        // On a store failure the holds are released and the error is answered with no failure kind
        // set.
        if (!saved.ok()) {
          Release(held);
          LogError("saving a new alert failed: " + saved.error);
          done({std::nullopt, saved.error});
          return;
        }
        if (*saved.value == 0) {  // the plan was not to be sent by this server
          Release(held);
          return done(Refused<CreatedAlert>(ServiceFailure::BadRequest, kPlanTaken));
        }
        // The engine gets the alert only after the store has assigned its id.
        alert->id = *saved.value;
        // The members the send was answered with, or newer ones.
        SyncDirectory();
        Actions actions = engine.AlertCreated(*alert, Now());
        // Released only after AlertCreated, so the directory entries stay held until the engine
        // has used them.
        Release(held);
        created.id = alert->id;
        // A recipient written at once is listed twice (queued, then delivered).
        std::set<std::string> reached;
        for (const Recipient& recipient : actions.recipients) {
          // Counted by folded key, so a recipient that appears both queued and delivered counts
          // once.
          if (recipient.alertId == alert->id) reached.insert(recipient.workstation.Folded());
        }
        created.recipients = static_cast<int64_t>(reached.size());
        // Stored as queued but forgotten meanwhile: not left queued for ever.
        for (const WorkstationKey& key : *reach) {
          if (reached.count(key.Folded())) continue;
          Recipient dropped;
          dropped.alertId = alert->id;
          dropped.workstation = key;
          dropped.state = RecipientState::Expired;
          actions.recipients.push_back(std::move(dropped));
        }
        if (lossy) {
          created.warnings.push_back(LossyWarning(*settings.codePage));
          created.warningCodes.push_back(
              {"alert.lossy", created.warnings.back(),
               {{"code_page", std::to_string(settings.codePage->Number())}}});
        }
        // Targets are space-separated, then each directory target's counts are appended in
        // brackets for the log line.
        std::string targets;
        for (const Target& target : alert->targets) {
          targets += (targets.empty() ? "" : " ") + target.ToString();
        }
        for (const DirectoryTargetCount& count : created.directory) {
          targets += " [" + count.target + ": " + std::to_string(count.logins) + " logins, " +
                     std::to_string(count.machines) + " machines]";
        }
        LogInfo("alert " + std::to_string(alert->id) + " from " + alert->createdBy +
                (alert->urgent ? " (urgent)" : "") + " to " + targets + ": " +
                std::to_string(created.recipients) + " known workstations");
        // The caller is answered before the engine's actions are written, so the reply does not
        // wait for that write.
        done({std::move(created), {}});
        WriteNewAlert(alert->id, std::move(actions));
      });
}

// `change` returns true when the engine knew the open alert; done then waits for the actions to
// commit. Otherwise the actions still run, and a store read answers AlreadyEnded if the alert
// exists, NotFound if not.
template <class Change>
// Cancel and resend share their shape: the engine knows every alert that is still open; one
// it does not know is either ended or unknown, which only the store can tell.
void ServerCore::Impl::ChangeAlert(AlertId id, const char* what, Change change,
                                   std::function<void(ServiceResult<ChangeOutcome>)> done) {
  Actions actions;
  if (change(id, Now(), actions)) {
    LogInfo("alert " + std::to_string(id) + " " + what);
    Execute(std::move(actions), [done = std::move(done)](const std::string& error) {
      if (!error.empty()) {
        done({std::nullopt, error});
      } else {
        done({ChangeOutcome::Done, {}});
      }
    });
    ForgetEndedTexts();
    return;
  }
  Execute(std::move(actions));
  Read<bool>([id](Store& db) { return db.GetAlert(id).has_value(); },
             [done = std::move(done)](ServiceResult<bool> exists) {
               if (!exists.ok()) {
                 done({std::nullopt, exists.error});
               } else {
                 done({*exists.value ? ChangeOutcome::AlreadyEnded : ChangeOutcome::NotFound,
                       {}});
               }
             });
}

void ServerCore::Impl::CancelAlert(AlertId id,
                                   std::function<void(ServiceResult<ChangeOutcome>)> done) {
  ChangeAlert(
      id, "cancelled",
      [this](AlertId alert, Instant now, Actions& actions) {
        // The cluster hears of the cancellation only once the engine has accepted it.
        if (!engine.Cancel(alert, now, actions)) return false;
        if (cluster) cluster->Cancelled(alert);
        return true;
      },
      std::move(done));
}

void ServerCore::Impl::ResendAlert(AlertId id,
                                   std::function<void(ServiceResult<ChangeOutcome>)> done) {
  ChangeAlert(
      id, "sent again",
      [this](AlertId alert, Instant now, Actions& actions) {
        if (!engine.Resend(alert, now, actions)) return false;
        if (cluster) cluster->Resent(alert);
        return true;
      },
      std::move(done));
}

// Turns a StoreResult into a ServiceResult with no failure kind. Because a job may run again, it
// must not change anything outside the store.
template <class T, class Job>
// Store jobs may run twice (a failed group is retried job by job): they only return values.
void ServerCore::Impl::Read(Job job, std::function<void(ServiceResult<T>)> done) {
  store->Submit(std::move(job), [done = std::move(done)](StoreResult<T> result) {
    done({std::move(result.value), std::move(result.error)});
  });
}

void ServerCore::Impl::ListAlerts(
    std::optional<AlertId> before, int limit,
    std::function<void(ServiceResult<std::vector<AlertSummary>>)> done) {
  Read<std::vector<AlertSummary>>(
      [before, limit](Store& db) { return db.ListAlerts(before, limit); }, std::move(done));
}

void ServerCore::Impl::GetAlert(
    AlertId id, std::function<void(ServiceResult<std::optional<AlertDetail>>)> done) {
  // Yields nothing for an unknown id; otherwise the alert and its recipients are read in the same
  // job.
  Read<std::optional<AlertDetail>>(
      [id](Store& db) -> std::optional<AlertDetail> {
        auto alert = db.GetAlert(id);
        if (!alert) return std::nullopt;
        return AlertDetail{std::move(*alert), db.GetRecipients(id)};
      },
      std::move(done));
}

std::vector<WorkstationView> ServerCore::Impl::Workstations() const {
  return engine.Workstations();
}

// Answered once the deletion is committed, like a cancellation.
void ServerCore::Impl::ForgetWorkstation(const WorkstationKey& key,
                                         std::function<void(ServiceResult<bool>)> done) {
  Actions actions;
  // An unknown workstation is answered false at once, after running whatever actions the engine
  // produced.
  if (!engine.Forget(key, Now(), actions)) {
    Execute(std::move(actions));
    return done({false, {}});
  }
  LogInfo("workstation " + Name(key) + " forgotten");
  Execute(std::move(actions), [done = std::move(done)](const std::string& error) {
    if (!error.empty()) {
      done({std::nullopt, error});
    } else {
      done({true, {}});
    }
  });
  ForgetEndedTexts();
}

// One standing per recipient in the same order, empty where the engine holds none for that
// workstation.
std::vector<std::optional<RecipientStanding>> ServerCore::Impl::Standings(
    AlertId id, const std::vector<Recipient>& recipients) const {
  std::vector<std::optional<RecipientStanding>> standings;
  standings.reserve(recipients.size());
  for (const Recipient& recipient : recipients) {
    standings.push_back(engine.StandingOf(id, recipient.workstation));
  }
  return standings;
}

std::function<bool(const WorkstationKey&)> ServerCore::Impl::TargetMatcher(
    const Target& target) const {
  // The index is built once and shared, so every copy of the returned matcher uses the same one.
  return [index = std::make_shared<TargetIndex>(std::vector<Target>{target}, engineDirectory)](
             const WorkstationKey& key) { return index->Matches(key); };
}

// Counts only the workstations the engine knows, split by whether each is online now.
RecipientPreview ServerCore::Impl::Preview(const std::vector<Target>& targets) const {
  RecipientPreview preview;
  const TargetIndex index(targets, engineDirectory);
  for (const WorkstationView& view : engine.Workstations()) {
    if (!index.Matches(view.workstation.key)) continue;
    ++(view.online ? preview.online : preview.offline);
  }
  return preview;
}

void ServerCore::Impl::RunStoreJob(std::function<void(Store&)> job,
                                   std::function<void(const std::string& error)> done) {
  Persist(std::move(job), std::move(done));
}

void ServerCore::Impl::OnChanges(std::function<void(const ServiceChanges&)> listener) {
  changeListener = std::move(listener);
}

void ServerCore::Impl::OnAuthChanges(std::function<void(const AuthReload&)> listener) {
  authListener = std::move(listener);
}

// Without a cluster the node name is empty.
std::string ServerCore::Impl::NodeName() const { return cluster ? cluster->Node() : ""; }

void ServerCore::Impl::ListNodes(
    std::function<void(ServiceResult<std::vector<NodeStatus>>)> done) {
  // Without a cluster there are no nodes, and no store read is made.
  if (!cluster) return done({std::vector<NodeStatus>{}, {}});
  Read<std::vector<NodeStatus>>(
      [live = cluster->LiveSince(WallNow()), self = cluster->Node()](Store& db) {
        std::vector<NodeStatus> nodes;
        const std::map<std::string, int64_t> claims = db.CountClaimsByNode();
        for (NodeRecord& record : db.ListNodes()) {
          NodeStatus status;
          const auto found = claims.find(record.name);
          status.claims = found == claims.end() ? 0 : found->second;
          status.live = record.lastHeard >= live;
          status.self = record.name == self;
          status.record = std::move(record);
          nodes.push_back(std::move(status));
        }
        return nodes;
      },
      std::move(done));
}

// The engine knows the workstations it met and the links it holds; the others' come from the
// database: the workstations' records, and the claims of the live nodes. A claim outlives its
// link, so another node's workstation counts as online while that node lives and holds it.
void ServerCore::Impl::HeldWorkstations(
    std::function<void(ServiceResult<std::vector<HeldWorkstation>>)> done) {
  // Without a cluster the base AlertService version answers.
  if (!cluster) return AlertService::HeldWorkstations(std::move(done));
  using Listed = std::pair<std::vector<Workstation>, std::map<std::string, WorkstationHolder>>;
  store->Submit(
      [live = cluster->LiveSince(WallNow())](Store& db) {
        return Listed{db.LoadWorkstations(), db.LiveHolders(live)};
      },
      [this, done = std::move(done)](StoreResult<Listed> result) {
        if (!result.ok()) return done({std::nullopt, result.error});
        const std::string& self = cluster->Node();
        std::map<std::string, WorkstationView> own;
        for (WorkstationView& view : engine.Workstations()) {
          std::string folded = view.workstation.key.Folded();
          own.emplace(std::move(folded), std::move(view));
        }
        std::vector<HeldWorkstation> held;
        for (Workstation& workstation : result.value->first) {
          const std::string folded = workstation.key.Folded();
          const auto holder = result.value->second.find(folded);
          const auto mine = own.find(folded);
          HeldWorkstation entry;
          // A live holder on another node wins and marks the workstation online there since its
          // claim; else the engine's own view, naming this node only when online; else the stored
          // record, offline and with no node.
          if (holder != result.value->second.end() && holder->second.node != self) {
            entry.view.workstation = std::move(workstation);
            entry.view.online = true;
            entry.view.connectedSince = holder->second.claimedAt;
            entry.node = holder->second.node;
          } else if (mine != own.end()) {
            entry.view = std::move(mine->second);
            if (entry.view.online) entry.node = self;
          } else {
            entry.view.workstation = std::move(workstation);
          }
          // Matched entries are removed, so what is left in `own` are engine workstations with no
          // stored record.
          if (mine != own.end()) own.erase(mine);
          held.push_back(std::move(entry));
        }
        // Met here, their records not committed yet.
        for (auto& [folded, view] : own) {
          // Of those, only online ones are listed, under this node.
          if (!view.online) continue;
          held.push_back({std::move(view), self});
        }
        done({std::move(held), {}});
      });
}

void ServerCore::Impl::Counters(std::function<void(ServiceResult<ServerCounters>)> done) {
  // With other nodes, their totals from their heartbeats' rows: one small table, no count of
  // the claims.
  struct Stored {
    std::map<RecipientState, int64_t> states;
    std::optional<int64_t> clusterLinks, clusterNodesLive;
  };
  // Without a cluster both cluster counters stay empty, which tells "no cluster" apart from zero
  // links.
  const std::optional<TimeMs> live =
      cluster ? std::optional<TimeMs>(cluster->LiveSince(WallNow())) : std::nullopt;
  Read<Stored>(
      [live](Store& db) {
        Stored stored{db.CountRecipientsByState(), {}, {}};
        if (live) {
          stored.clusterLinks = stored.clusterNodesLive = 0;
          for (const NodeRecord& node : db.ListNodes()) {
            // Nodes not heard from since the threshold add neither links nor a live count.
            if (node.lastHeard < *live) continue;
            *stored.clusterLinks += node.links;
            ++*stored.clusterNodesLive;
          }
        }
        return stored;
      },
      [this, done = std::move(done)](ServiceResult<Stored> stored) {
        if (!stored.ok()) {
          done({std::nullopt, stored.error});
          return;
        }
        const wire::WireCounters wire =
            listener ? listener->Counters() : wire::WireCounters{};
        ServerCounters counters;
        counters.connections = wire.open;
        counters.online = static_cast<int64_t>(engine.OnlineCount());
        counters.framesIn = wire.framesIn;
        counters.framesOut = wire.framesOut;
        counters.acknowledgements = acknowledgements;
        counters.badPeers = wire.badPeers;
        counters.storeCommits = commitCount();
        counters.doubtfulAcknowledgements = doubtfulAcknowledgements;
        counters.newWorkstationsRefused = newcomersRefused;
        counters.unsavedRecords = static_cast<int64_t>(unsaved.Size());
        counters.heldConnections = static_cast<int64_t>(unsaved.HeldConnections());
        counters.recipientsByState = std::move(stored.value->states);
        counters.clusterLinks = stored.value->clusterLinks;
        counters.clusterNodesLive = stored.value->clusterNodesLive;
        done({std::move(counters), {}});
      });
}

}  // namespace vigilon::server
