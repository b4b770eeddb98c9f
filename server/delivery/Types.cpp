/*
 * Folds workstation names without regard to case and matches alert targets against workstations.
 * FoldName and FoldedChars both decode UTF-8 one character at a time through FoldChar. FoldName
 * gives a UTF-8 string for map keys and set lookups; FoldedChars gives a UTF-32 string that Glob
 * can step through by character. Target turns the prefixed text forms into values and back, and
 * matches one workstation at a time. TargetIndex folds an alert's targets once into name sets,
 * pattern lists and directory member sets, so each workstation then costs a few lookups.
 */
#include "delivery/Types.h"

#include <algorithm>
#include <string_view>

#include "text/Utf8.h"

namespace vigilon::server {
namespace {

// FoldName also tests for this value, together with the bytes consumed, to tell a byte that failed
// to decode from a real U+FFFD in the text.
constexpr char32_t kReplacement = 0xFFFD;
// Parse reads and ToString writes these forms. The group and ou prefixes must agree with the
// directory module's own, because DirectorySnapshot::Holds and Members reparse ToString's output.
constexpr std::string_view kMachinePrefix = "machine:";
constexpr std::string_view kLoginPrefix = "login:";
constexpr std::string_view kGroupPrefix = "group:";
constexpr std::string_view kOuPrefix = "ou:";

// Decodes one UTF-8 character at text[i], advancing i. A byte that does not start a valid
// sequence stands for itself as U+FFFD, so that matching never loses its place.
char32_t DecodeOne(std::string_view text, size_t& i) {
  // The loops in FoldName and FoldedChars end only if DecodeUtf8 moves i forward by at least one
  // byte on every call, failures included.
  return DecodeUtf8(text, i).value_or(kReplacement);
}

// Lower case for every letter that code page 1252 holds, which is every letter a workstation
// name can carry: ASCII, Latin-1, and the four pairs 1252 adds (Š Œ Ž Ÿ).
char32_t FoldChar(char32_t c) {
  // 'A' (0x41) gives 'a' (0x61).
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // Latin-1 À..Þ sit 0x20 below their lower case, so É (0xC9) gives é (0xE9). × (0xD7) is skipped
  // because 0xF7 is ÷, not a letter, and ß (0xDF) lies outside the range and stays.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  switch (c) {
    case 0x0160:
      return 0x0161;  // Š
    case 0x0152:
      return 0x0153;  // Œ
    case 0x017D:
      return 0x017E;  // Ž
    // Ÿ lies outside Latin-1 while its lower case ÿ is U+00FF, so this pair is not a fixed offset.
    case 0x0178:
      return 0x00FF;  // Ÿ
    default:
      return c;
  }
}

// Each character takes at least one byte, so the byte count bounds the characters. Unlike
// FoldName, every undecodable byte becomes U+FFFD here, so two different bad bytes compare equal
// in Glob.
std::u32string FoldedChars(std::string_view utf8) {
  std::u32string chars;
  chars.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) chars += FoldChar(DecodeOne(utf8, i));
  return chars;
}

// '*' any run (also empty), '?' exactly one character. Backtracks only to the last '*', so a
// pattern costs at most its length times the name's.
bool Glob(const std::u32string& pattern, const std::u32string& name) {
  // For "pc-*7" against "pc-107": "pc-" matches, the star is noted with resume 3, '7' fails on '1'
  // and then '0', and resume moves to 5, where '7' matches and both ends are reached, so the
  // result is true. Both strings must already be folded.
  size_t p = 0, n = 0;
  size_t star = std::u32string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      // Only the latest star is kept; resume is where in the name it began absorbing.
      star = p++;
      resume = n;
    } else if (star != std::u32string::npos) {
      // Mismatch after a star: the star takes one more name character, and the pattern after it is
      // tried again from there.
      p = star + 1;
      n = ++resume;
    } else {
      // No star seen yet, so a mismatch is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string FoldName(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  const std::string_view text = utf8;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = DecodeOne(text, i);
    // All three checks are needed. A real U+FFFD in the text takes three bytes and is folded as
    // itself. Only a single failed byte at or above 0x80 is copied raw.
    if (c == kReplacement && i == start + 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      out += text[start];  // not UTF-8: keep the byte, it still compares equal to itself
    } else {
      AppendUtf8(out, FoldChar(c));
    }
  }
  return out;
}

std::string WorkstationKey::Folded() const {
  // The newline keeps ("ab", "c") and ("a", "bc") apart, as long as neither name holds one.
  return FoldName(machine) + '\n' + FoldName(login);
}

std::optional<Target> Target::Parse(const std::string& text) {
  // Only "*" alone means Everyone. Prefixes are case-sensitive, so "Machine:x" gives nullopt.
  if (text == "*") return Target{};
  const std::string_view view = text;
  Target target;
  if (view.substr(0, kMachinePrefix.size()) == kMachinePrefix) {
    target.kind = Kind::Machine;
    target.pattern = text.substr(kMachinePrefix.size());
  } else if (view.substr(0, kLoginPrefix.size()) == kLoginPrefix) {
    target.kind = Kind::Login;
    target.pattern = text.substr(kLoginPrefix.size());
  } else if (view.substr(0, kGroupPrefix.size()) == kGroupPrefix) {
    target.kind = Kind::Group;
    target.pattern = text.substr(kGroupPrefix.size());
  } else if (view.substr(0, kOuPrefix.size()) == kOuPrefix) {
    target.kind = Kind::Ou;
    target.pattern = text.substr(kOuPrefix.size());
  } else {
    return std::nullopt;
  }
  // A bare prefix such as "machine:" is rejected, so only Everyone has an empty pattern.
  if (target.pattern.empty()) return std::nullopt;
  return target;
}

std::string Target::ToString() const {
  switch (kind) {
    case Kind::Everyone:
      return "*";
    case Kind::Machine:
      // For any target Parse produced, Parse of this text gives the same target back.
      return std::string(kMachinePrefix) + pattern;
    case Kind::Login:
      return std::string(kLoginPrefix) + pattern;
    case Kind::Group:
      return std::string(kGroupPrefix) + pattern;
    case Kind::Ou:
      return std::string(kOuPrefix) + pattern;
  }
  // Reached only for a kind value outside the enum.
  return "*";
}

bool Target::Matches(const WorkstationKey& workstation,
                     const DirectoryMembership* directory) const {
  switch (kind) {
    case Kind::Everyone:
      return true;
    case Kind::Machine:
      // Folds the pattern and the name on every call; TargetIndex folds patterns once.
      return Glob(FoldedChars(pattern), FoldedChars(workstation.machine));
    case Kind::Login:
      return Glob(FoldedChars(pattern), FoldedChars(workstation.login));
    case Kind::Group:
    case Kind::Ou:
      // Without a directory, Group and Ou match nobody.
      return directory && directory->Holds(*this, workstation);
  }
  return false;
}

bool MatchesAny(const std::vector<Target>& targets, const WorkstationKey& workstation,
                const DirectoryMembership* directory) {
  for (const Target& target : targets) {
    if (target.Matches(workstation, directory)) return true;
  }
  return false;
}

bool MemberNames::Contains(const WorkstationKey& workstation) const {
  // Compares FoldName's UTF-8 form, the form the member sets are filled with.
  return logins.count(FoldName(workstation.login)) > 0 ||
         machines.count(FoldName(workstation.machine)) > 0;
}

namespace {

// A machine or login target: a name without wildcards is looked up, a pattern compared.
void AddName(const std::string& text, std::unordered_set<std::u32string>& names,
             std::vector<std::u32string>& patterns) {
  // A text without '*' or '?' goes into the set. Glob with no wildcards is plain equality, so a
  // lookup gives the same answer: "PC-01" is stored as "pc-01", while "PC-0?" stays a pattern.
  if (text.find_first_of("*?") != std::string::npos) {
    patterns.push_back(FoldedChars(text));
  } else {
    names.insert(FoldedChars(text));
  }
}

bool MatchesName(const std::string& name, const std::unordered_set<std::u32string>& names,
                 const std::vector<std::u32string>& patterns) {
  // Skips folding when the alert named no target of this kind.
  if (names.empty() && patterns.empty()) return false;
  const std::u32string folded = FoldedChars(name);
  if (names.count(folded)) return true;
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::u32string& pattern) { return Glob(pattern, folded); });
}

}  // namespace

TargetIndex::TargetIndex(const std::vector<Target>& targets,
                         std::shared_ptr<const DirectoryMembership> directory)
    : directory_(std::move(directory)) {
  std::vector<const MemberNames*> members;
  for (const Target& target : targets) {
    switch (target.kind) {
      case Target::Kind::Everyone:
        everyone_ = true;
        break;
      case Target::Kind::Machine:
        AddName(target.pattern, machines_, machinePatterns_);
        break;
      case Target::Kind::Login:
        AddName(target.pattern, logins_, loginPatterns_);
        break;
      case Target::Kind::Group:
      case Target::Kind::Ou:
        // A Group or Ou with no directory, or one the directory has not resolved, adds nothing,
        // which matches Target::Matches.
        if (const MemberNames* names = directory_ ? directory_->Members(target) : nullptr) {
          // Pointer comparison drops a group named twice. Spellings with the same Key find the
          // same entry.
          if (std::find(members.begin(), members.end(), names) == members.end()) {
            members.push_back(names);
          }
        }
        break;
    }
  }
  // A few groups are looked up in place; many are merged once, so that a workstation costs two
  // lookups however many groups the alert names.
  constexpr size_t kLookedUpInPlace = 4;
  // With three groups, each is kept and a workstation costs up to six lookups. With ten, their
  // members are merged once and a workstation costs two.
  if (members.size() <= kLookedUpInPlace) {
    members_ = std::move(members);
  } else {
    gathered_ = std::make_shared<MemberNames>();
    for (const MemberNames* names : members) {
      gathered_->logins.insert(names->logins.begin(), names->logins.end());
      gathered_->machines.insert(names->machines.begin(), names->machines.end());
    }
    // members_ holds a raw pointer; gathered_ owns the merged sets it points to.
    members_.push_back(gathered_.get());
  }
}

bool TargetIndex::Matches(const WorkstationKey& workstation) const {
  if (everyone_) return true;
  if (MatchesName(workstation.machine, machines_, machinePatterns_) ||
      MatchesName(workstation.login, logins_, loginPatterns_)) {
    return true;
  }
  if (members_.empty()) return false;
  // Folded once here, not once per group.
  const std::string login = FoldName(workstation.login);
  const std::string machine = FoldName(workstation.machine);
  for (const MemberNames* names : members_) {
    if (names->logins.count(login) || names->machines.count(machine)) return true;
  }
  return false;
}

// ParseRecipientState compares against these same strings, so changing one changes what can be
// parsed.
const char* ToString(RecipientState state) {
  switch (state) {
    case RecipientState::Queued:
      return "queued";
    case RecipientState::Delivered:
      return "delivered";
    case RecipientState::Acknowledged:
      return "acknowledged";
    case RecipientState::Expired:
      return "expired";
    case RecipientState::Cancelled:
      return "cancelled";
  }
  return "queued";
}

std::optional<RecipientState> ParseRecipientState(const std::string& text) {
  for (RecipientState state :
       {RecipientState::Queued, RecipientState::Delivered, RecipientState::Acknowledged,
        RecipientState::Expired, RecipientState::Cancelled}) {
    // Exact comparison, so "Queued" or any other text gives nullopt.
    if (text == ToString(state)) return state;
  }
  return std::nullopt;
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    // "[fe80::1]:50000" gives "fe80::1". With no ']', everything after '[' is returned.
    return address.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace vigilon::server
