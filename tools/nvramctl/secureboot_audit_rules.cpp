// The audit's rules: each one a function of the facts that adds its findings. The Microsoft CAs are
// recognised only by exact subject CN and SHA-256 of the DER certificate, so a look-alike
// certificate of anyone's making is not taken for one.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/guids.h"
#include "tools/nvramctl/kept_objects.h"
#include "tools/nvramctl/secureboot_audit.h"

namespace nvramctl {

namespace {

// Judges the gathered facts by a fixed set of rules and words each problem as evidence, fix and
// verdict. AuditFindings quotes the image path once, calls the rules in order, lets them append to
// one shared list and sorts it by severity. The rules read the facts, the reference and the kept
// objects, and do not open the image. A rule that has a publisher's object for the fix attaches it
// as a trial, whose verdict is filled in afterwards; the other rules write their verdict at once.
constexpr uint32_t kAppendUpdate = 0x67;  // NV|BS|RT|time-based|APPEND_WRITE, as the publishers sign
// One signature list header of 28 bytes plus one owner GUID of 16, for a list that holds a single
// certificate.
constexpr size_t kOneCertificateListOverhead = 28 + 16;

using Findings = std::vector<Finding>;

// The image path as one shell word in the fix commands.
std::string ShellWord(const std::string& text) {
  // An empty path is not plain and comes out as a pair of quotes; unquoted it would vanish from
  // the command and shift the arguments after it.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./-+=:,@%", c) != nullptr;
  });
  if (plain) return text;
  std::string quoted = "'";
  // Within single quotes the shell treats just the quote itself specially, so it is written as
  // close, escaped quote, reopen: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The first 16 hex digits, or 8 bytes, for display. Comparisons use the whole hash.
std::string Short(const std::string& sha256) { return sha256.substr(0, 16); }

std::string Named(const AuditCertificate& c) { return "\"" + c.subject_cn + "\" (sha256 " + Short(c.sha256) + ")"; }

// Plain string comparison, so the known hashes have to be written in the same lower-case hex as
// the audited ones.
bool Is(const AuditCertificate& c, const KnownCertificate& known) {
  return c.sha256 == known.sha256 && c.subject_cn == known.common_name;
}

// The variable counts as well as the certificate: a CA found in db does not satisfy a rule that
// looks for it in KEK.
bool Holds(const AuditFacts& facts, const std::string& variable, const KnownCertificate& known) {
  return std::any_of(facts.certificates.begin(), facts.certificates.end(),
                     [&](const AuditCertificate& c) { return c.variable == variable && Is(c, known); });
}

// A certificate that carries a known CA's name without being it.
std::string LookAlikes(const AuditFacts& facts, const std::string& variable, const KnownCertificate& known) {
  // Gives text to append to a finding's evidence, so that a reader who sees the expected name in
  // the database learns why it is still reported missing. Without a look-alike it is empty and the
  // sentence ends as usual.
  std::string out;
  for (const AuditCertificate& c : facts.certificates) {
    if (c.variable == variable && c.subject_cn == known.common_name && !Is(c, known)) {
      out += "; " + variable + " holds a certificate named \"" + known.common_name + "\" with sha256 " +
             Short(c.sha256) + ", which is not the publisher's";
    }
  }
  return out;
}

std::string Lower(std::string text) {
  // The cast is needed because tolower is undefined for negative values, which UTF-8 bytes can be
  // where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Digits count as part of a word, so "test1" does not carry the marker "test", while "test-ca"
// does.
bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `word` as a whole word of `text` (both lower case): "Test PK" is marked, "Contest" is not.
bool HasWord(const std::string& text, const std::string& word) {
  // A hit inside another word does not end the search. In "contest test" the hit at 3 is refused
  // because of the "n" before it, and the one at 8 is accepted.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool startsWord = at == 0 || !IsWordCharacter(text[at - 1]);
    bool endsWord = at + word.size() == text.size() || !IsWordCharacter(text[at + word.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// The marker a common name carries of a key not meant for production, or empty.
std::string NotForProductionMarker(const std::string& commonName) {
  // Written in lower case because the name is lowered before the search. The first match is
  // reported, so "DO NOT TRUST - Test PK" gives "do not trust".
  static const char* const kMarkers[] = {"do not trust", "do not ship", "test", "example", "sample"};
  const std::string name = Lower(commonName);
  for (const char* marker : kMarkers) {
    if (HasWord(name, marker)) return marker;
  }
  return "";
}

// Leaves `trial` and `verdict` unset; the calling rule fills in whichever applies before it stores
// the finding.
Finding Make(const char* id, Severity severity, const std::string& variable, std::string detail, std::string fix) {
  Finding f;
  f.id = id;
  f.severity = severity;
  f.variable = variable;
  f.detail = std::move(detail);
  f.fix = std::move(fix);
  return f;
}

FixTrial KeptTrial(const std::string& object, const char16_t* name, const EFI_GUID& guid) {
  std::vector<unsigned char> bytes = KeptObject(object);
  // The signature of an authenticated update covers the name, GUID and attributes, so these must
  // be the ones the publisher signed or the trial would be refused for the wrong reason.
  return {object, {name, guid, kAppendUpdate, std::vector<uint8_t>(bytes.begin(), bytes.end())}};
}

// Builds two commands joined by &&, so the apply step runs only if the object was written out.
// `image` is pasted as it stands and must already be a shell word; `out` is the file name both
// commands share.
std::string ApplyKept(const std::string& object, const std::string& out, const std::string& image,
                      const std::string& variable) {
  return "nvramctl secureboot object " + object + " " + out + " && nvramctl secureboot apply " + image + " " +
         variable + " " + out + (variable == "dbx" ? "" : " --append");
}

std::string ByteVariableText(const std::optional<uint8_t>& value) {
  // to_string widens the byte to an integer, so a value of 1 prints as the digit 1 and not as a
  // control character.
  return value ? std::to_string(*value) : "missing";
}

std::string ModeText(const AuditFacts& facts) {
  return "mode " + facts.mode + ", SetupMode " + ByteVariableText(facts.setup_mode) + ", SecureBoot " +
         ByteVariableText(facts.secure_boot);
}

void SetupMode(const AuditFacts& facts, const std::string& image, Findings& out) {
  // Decided by the absence of a PK, not by the SetupMode variable, whose reading is merely quoted
  // as evidence.
  if (facts.pk_present) return;
  Finding f = Make("setup-mode", Severity::kHigh, "PK",
                   "no PK is enrolled, so by UEFI's rules the platform is in Setup mode (its mode variables "
                   "read " + ModeText(facts) + "): signatures are not enforced and anyone can enrol keys",
                   "nvramctl secureboot object " + std::string(kReferenceDbxObject) +
                       " dbx.auth && nvramctl secureboot enroll " + image +
                       " --pk YOUR-PK.crt:YOUR-PK.key --kek KEK.crt[,...] --db DB.crt[,...] --dbx dbx.auth");
  f.verdict = "not tried: it needs your platform key; the store has " + std::to_string(facts.store_room) +
              " bytes of room after a reclaim (try it with --dry-run)";
  out.push_back(std::move(f));
}

void SecureBootOff(const AuditFacts& facts, Findings& out) {
  // A missing SecureBoot variable is treated like one that reads 0, and the evidence then says
  // "missing". Without a PK the setup-mode finding covers the image instead.
  if (!facts.pk_present || facts.secure_boot.value_or(0) != 0) return;
  Finding f = Make("secureboot-off", Severity::kHigh, "SecureBoot",
                   "a PK is enrolled but SecureBoot reads " + ByteVariableText(facts.secure_boot) + " (" +
                       ModeText(facts) + "): images are not checked",
                   "turn secure boot on in the firmware's own setup: SecureBoot is the firmware's read-only report "
                   "and nothing written to the variables changes it");
  f.verdict = "nothing to try: no variable write mends it";
  out.push_back(std::move(f));
}

// With a PK enrolled, an empty db lets no signed image boot, and an empty KEK takes no db or dbx
// update but the PK owner's own.
void KeysMissing(const AuditFacts& facts, const std::string& image, Findings& out) {
  // Without a PK the enrolment command of setup-mode already supplies KEK and db, so separate
  // findings would repeat it.
  if (!facts.pk_present) return;
  const struct {
    bool present;
    const char* variable;
    Severity severity;
    const char* effect;
    const char* certs;
  } kStores[] = {
      {facts.kek_present, "KEK", Severity::kMedium, "no db or dbx update is taken unless the PK itself signs it",
       "KEK.crt[,...]"},
      {facts.db_present, "db", Severity::kHigh, "no signed boot loader is allowed to run", "DB.crt[,...]"},
  };
  // Each store that is not set gives its own finding, with file names derived from the variable:
  // KEK becomes kek.esl and kek.auth. KEK is signed in the global namespace and db in the security
  // one.
  for (const auto& s : kStores) {
    if (s.present) continue;
    const std::string v = s.variable;
    Finding f = Make("keys-missing", s.severity, v,
                     "a PK is enrolled but " + v + " is not set: " + s.effect,
                     "nvramctl esl --cert " + std::string(s.certs) + " " + Lower(v) + ".esl && nvramctl secureboot sign " +
                         v + (v == "KEK" ? " global" : " security") + " --key YOUR-PK.key --cert YOUR-PK.crt " +
                         Lower(v) + ".esl " + Lower(v) + ".auth && nvramctl secureboot apply " + image + " " + v + " " +
                         Lower(v) + ".auth");
    f.verdict = "not tried: it needs your PK's private key; the store has " + std::to_string(facts.store_room) +
                " bytes of room after a reclaim";
    out.push_back(std::move(f));
  }
}

// Looks at PK and KEK alone, since those are the keys that can change the other databases. Each
// certificate yields at most one finding, for the first reason that applies: subject, then issuer,
// then key size.
void TestKeys(const AuditFacts& facts, const std::string& image, Findings& out) {
  for (const AuditCertificate& c : facts.certificates) {
    if (c.variable != "PK" && c.variable != "KEK") continue;
    std::string why;
    std::string marker = NotForProductionMarker(c.subject_cn);
    std::string issuerMarker = NotForProductionMarker(c.issuer_cn);
    if (!marker.empty()) {
      why = "its subject CN says \"" + marker + "\"";
    } else if (!issuerMarker.empty()) {
      why = "its issuer CN \"" + c.issuer_cn + "\" says \"" + issuerMarker + "\"";
    } else if (c.rsa && c.key_bits < 2048) {
      why = "its RSA key has only " + std::to_string(c.key_bits) + " bits";
    } else {
      continue;
    }
    // A PK is replaced by an update signed with the current PK. For KEK the whole list is written
    // anew without --append, because appending can add entries but not take one out.
    std::string fix =
        c.variable == "PK"
            ? "replace PK: nvramctl esl --cert NEW-PK.crt new-pk.esl && nvramctl secureboot sign PK global --key "
              "CURRENT-PK.key --cert CURRENT-PK.crt new-pk.esl new-pk.auth && nvramctl secureboot apply " +
                  image + " PK new-pk.auth (or clear the keys in the firmware's setup and enrol your own); a test key's private "
              "half is often public, so anyone holding it can replace your keys"
            : "remove it from KEK: write KEK anew without it, signed with your PK (nvramctl esl --cert KEK.crt[,...] "
              "kek.esl && nvramctl secureboot sign KEK global --key YOUR-PK.key --cert YOUR-PK.crt kek.esl kek.auth "
              "&& nvramctl secureboot apply " +
                  image + " KEK kek.auth)";
    Finding f = Make("test-pk", Severity::kHigh, c.variable,
                     c.variable + " holds " + Named(c) + ", not for production: " + why, fix);
    f.verdict = "not tried: it needs your keys; " + c.variable + " has " +
                std::to_string(c.variable == "PK" ? facts.pk_room : facts.kek_room) + " bytes of room";
    out.push_back(std::move(f));
  }
}

void KekMissing2023(const AuditFacts& facts, const std::string& image, Findings& out) {
  // Applies only where the exact 2011 CA is in KEK. An image that holds neither CA gets no finding
  // from this rule.
  if (!Holds(facts, "KEK", kKekCa2011) || Holds(facts, "KEK", kKekCa2023)) return;
  // The fix is left empty here; either the loop or the branch after it fills it.
  Finding f = Make("kek-missing-2023-ca", Severity::kHigh, "KEK",
                   "KEK holds \"" + std::string(kKekCa2011.common_name) + "\" (sha256 " + Short(kKekCa2011.sha256) +
                       ", expired 2026-06-24) but not \"" + kKekCa2023.common_name + "\" (sha256 " +
                       Short(kKekCa2023.sha256) + "): db and dbx updates signed under the 2023 CA are refused" +
                       LookAlikes(facts, "KEK", kKekCa2023),
                   "");
  // An update to KEK is taken only when the enrolled PK signed it, so a kept object is offered
  // just when its signer is this image's PK, matched by name and full hash.
  for (const KekUpdateObject& update : KeptKekUpdates()) {
    bool forThisPk = std::any_of(facts.certificates.begin(), facts.certificates.end(), [&](const AuditCertificate& c) {
      return c.variable == "PK" && Is(c, update.signer_pk);
    });
    if (!forThisPk) continue;
    f.fix = "the publisher's KEK update for this PK (\"" + std::string(update.signer_pk.common_name) +
            "\"): " + ApplyKept(update.file, "kek.auth", image, "KEK");
    f.trial = KeptTrial(update.file, u"KEK", EFI_GLOBAL_VARIABLE);
  }
  // No publisher's update fits this PK, so the owner has to sign one. SignFixesWithOwnerKey looks
  // for this finding's id and missing trial, and replaces YOUR-PK.key and YOUR-PK.crt in the text,
  // so the id and both placeholders must keep their spelling.
  if (!f.trial) {
    // A certificate of 1500 bytes would make a list of 28 + 16 + 1500 = 1544 bytes. It is compared
    // with the room KEK has left, and an exact fit counts as fitting.
    const size_t listSize = kOneCertificateListOverhead + KeptObject(kKekCa2023Object).size();
    f.fix = std::string("no kept KEK update is signed by this PK; sign one with your PK's key: nvramctl secureboot "
                        "object ") + kKekCa2023Object + " kek2023.der && nvramctl esl --cert kek2023.der --owner " +
            kMicrosoftOwner + " kek2023.esl && nvramctl secureboot sign KEK global --append --key YOUR-PK.key "
            "--cert YOUR-PK.crt kek2023.esl kek2023.auth && nvramctl secureboot apply " + image +
            " KEK kek2023.auth --append";
    f.verdict = "not tried: it needs your PK's private key; the " + std::to_string(listSize) + "-byte list " +
                (listSize <= facts.kek_room ? "fits in" : "does not fit in") + " KEK's " +
                std::to_string(facts.kek_room) + " bytes of room";
  }
  out.push_back(std::move(f));
}

// Checks each pair of old CA and successor on its own, so an image gets one finding for each
// successor it lacks. A successor is not asked for where the old CA is absent, as the image did
// not rely on it.
void DbMissing2023(const AuditFacts& facts, const std::string& image, Findings& out) {
  const struct {
    const KnownCertificate& old;
    const KnownCertificate& successor;
    const char* object;
    const char* what;
  } kSuccessions[] = {
      {kWindowsPca2011, kWindowsUefiCa2023, "db_windows_uefi_ca_2023.auth", "Windows boot managers"},
      {kUefiCa2011, kUefiCa2023, "db_ms_uefi_ca_2023.auth", "third-party boot loaders (shim)"},
      {kUefiCa2011, kOptionRomUefiCa2023, "db_ms_option_rom_uefi_ca_2023.auth", "option ROMs"},
  };
  for (const auto& s : kSuccessions) {
    if (!Holds(facts, "db", s.old) || Holds(facts, "db", s.successor)) continue;
    Finding f = Make("db-missing-2023-ca", Severity::kMedium, "db",
                     "db holds \"" + std::string(s.old.common_name) + "\" (sha256 " + Short(s.old.sha256) +
                         ") but not its successor \"" + s.successor.common_name + "\" (sha256 " +
                         Short(s.successor.sha256) + "): " + s.what + " signed under the 2023 CA do not boot" +
                         LookAlikes(facts, "db", s.successor),
                     "the publisher's db update: " + ApplyKept(s.object, "db-update.auth", image, "db"));
    // The verdict stays empty here and is filled when the trial runs on a copy of the image.
    f.trial = KeptTrial(s.object, u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
    out.push_back(std::move(f));
  }
}

// `bytes` adds up the entries with their owner GUIDs but without list headers.
struct MissingEntries {
  size_t count = 0;
  uint64_t bytes = 0;
};

// Compares by type and data, so an entry listed under another owner still counts as present. Three
// missing SHA-256 entries give a count of 3 and 3 * 48 = 144 bytes.
MissingEntries MissingFromDbx(const AuditFacts& facts, const ReferenceDbx& reference) {
  MissingEntries m;
  for (const auto& [key, size] : reference.entries) {
    if (facts.dbx_entries.count(key) != 0) continue;
    ++m.count;
    m.bytes += size;
  }
  return m;
}

// Three cases: bare lists cannot be applied, so the user is told to get a signed update; the kept
// update is written out first and then applied; a signed file given by the user is applied
// directly from its path.
std::string ReferenceFix(const ReferenceDbx& reference, const std::string& image) {
  if (reference.update.empty()) {
    return "a signed dbx update holding these entries, applied with nvramctl secureboot apply " + image +
           " dbx UPDATE.auth (" + reference.name + " holds signature lists only)";
  }
  if (reference.kept) return "the publisher's dbx update: " + ApplyKept(reference.name, "dbx.auth", image, "dbx");
  return "nvramctl secureboot apply " + image + " dbx " + reference.name;
}

// The reference was already tried while the facts were gathered, so its verdict is used directly.
// The findings built on it carry no trial, and TryFixes leaves them alone.
std::string ReferenceVerdict(const AuditFacts& facts) {
  return facts.reference_trial ? facts.reference_trial->Text() : "not tried: no signed update to try";
}

// All four databases must be absent. An image without a PK that still holds a db, for example,
// goes through the dbx rules as well as setup-mode.
bool NothingEnrolled(const AuditFacts& facts) {
  return !facts.pk_present && !facts.kek_present && !facts.db_present && !facts.dbx_present;
}

void DbxOutdated(const AuditFacts& facts, const ReferenceDbx& reference, const std::string& image, Findings& out) {
  // On an image with no keys at all the enrolment (setup-mode) brings dbx with it.
  if (NothingEnrolled(facts)) return;
  MissingEntries missing = MissingFromDbx(facts, reference);
  if (missing.count == 0) return;
  // For an unset dbx the sentence begins "dbx is not set: it lacks" and counts the whole reference
  // as missing; otherwise it begins "dbx lacks".
  Finding f = Make("dbx-outdated", Severity::kHigh, "dbx",
                   std::string(facts.dbx_present ? "dbx" : "dbx is not set: it") + " lacks " +
                       std::to_string(missing.count) + " of the " + std::to_string(reference.entries.size()) +
                       " entries of " + reference.name + " (" + std::to_string(missing.bytes) +
                       " bytes of entries; dbx has " + std::to_string(facts.dbx_room) +
                       " bytes of room): revoked boot loaders still boot",
                   ReferenceFix(reference, image));
  f.verdict = ReferenceVerdict(facts);
  out.push_back(std::move(f));
}

// The next update is taken to be as large as the reference's whole list: the publishers re-issue
// the whole list each time, and it has doubled in two years (220 entries in 2024, 443 now).
void NoRoom(const AuditFacts& facts, const ReferenceDbx& reference, Findings& out) {
  if (NothingEnrolled(facts)) return;
  uint64_t next = 0;
  // The whole reference is added up, including entries the image already holds, because the next
  // update is assumed to bring a full list of that size.
  for (const auto& entry : reference.entries) next += entry.second;
  const MissingEntries missing = MissingFromDbx(facts, reference);
  // The reference itself does not fit, which is the graver case. The early return keeps the medium
  // finding about the update after it from being added as well.
  if (facts.reference_trial && facts.reference_trial->status == EFI_OUT_OF_RESOURCES) {
    Finding f = Make("no-room", Severity::kHigh, "dbx",
                     "the store cannot take " + reference.name + " (" + std::to_string(missing.bytes) +
                         " bytes of new entries) even after a reclaim: dbx has " + std::to_string(facts.dbx_room) +
                         " bytes of room",
                     "free room: delete variables the platform does not need (nvramctl list / delete), or move "
                     "to a larger NVRAM area (nvramctl update)");
    f.verdict = ReferenceVerdict(facts);
    out.push_back(std::move(f));
    return;
  }
  // After a successful trial the missing entries are already in dbx, so just the next update has
  // to fit in what is left. Otherwise they must go in first: with 443 entries of 48 bytes and 100
  // of them missing, the need is 21264 + 4800 = 26064 bytes instead of 21264.
  const bool taken = facts.reference_trial && facts.reference_trial->status == EFI_SUCCESS;
  const uint64_t roomLeft = taken ? facts.dbx_room_after_reference : facts.dbx_room;
  const uint64_t needed = taken ? next : next + missing.bytes;
  // Room equal to the need is enough and gives no finding.
  if (roomLeft >= needed) return;
  Finding f = Make("no-room", Severity::kMedium, "dbx",
                   std::string(taken ? "after " + reference.name + " dbx keeps " : "dbx has ") +
                       std::to_string(roomLeft) + " bytes of room after a reclaim: the next dbx update, if it is " +
                       "as large as " + reference.name + " (" + std::to_string(next) + " bytes of entries), "
                       "does not fit",
                   "free room: delete variables the platform does not need (nvramctl list / delete), or move to a "
                   "larger NVRAM area (nvramctl update)");
  f.verdict = ReferenceVerdict(facts);
  out.push_back(std::move(f));
}

// Reports each problem the status named, in the order PK, KEK, db, dbx. Entries in front of the
// malformed part were still read, so the other rules may have findings for the same variable.
void Malformed(const AuditFacts& facts, Findings& out) {
  for (const auto& [variable, problem] : facts.malformed) {
    Finding f = Make("malformed-database", Severity::kMedium, variable,
                     variable + " is not whole signature lists: " + problem + "; firmware may ignore all of it",
                     "rewrite " + variable + " with a signed update of well-formed lists (nvramctl esl, nvramctl "
                     "secureboot sign, nvramctl secureboot apply)");
    f.verdict = "not tried: it needs your keys";
    out.push_back(std::move(f));
  }
}

// Kept at info so that an expired certificate alone does not change the exit status. The same
// certificate may appear in another finding too, since each rule looks at the facts independently.
void ExpiredSigners(const AuditFacts& facts, Findings& out) {
  for (const AuditCertificate& c : facts.certificates) {
    if (!c.expired) continue;
    Finding f = Make("expired-signer", Severity::kInfo, c.variable,
                     c.variable + " holds " + Named(c) + ", past its notAfter " + c.not_after +
                         "; UEFI ignores certificate expiry, so it still verifies",
                     "nothing needed now; enrol its successor where one exists");
    f.verdict = "nothing to try";
    out.push_back(std::move(f));
  }
}

}  // namespace

const char* SeverityName(Severity s) {
  // There is no default case, so a compiler can warn when a new enumerator is not handled. kInfo
  // leaves the switch and shares the final return.
  switch (s) {
    case Severity::kHigh:
      return "high";
    case Severity::kMedium:
      return "medium";
    case Severity::kLow:
      return "low";
    case Severity::kInfo:
      break;
  }
  return "info";
}

std::vector<Finding> AuditFindings(const AuditFacts& facts, const ReferenceDbx& reference,
                                   const std::string& imagePath) {
  // Quoted once here; the rules paste the result into their commands and must not quote it again.
  const std::string image = ShellWord(imagePath);
  Findings out;
  // This order decides the order within one severity: a missing KEK comes before a medium no-room
  // finding, and that before a missing db successor.
  SetupMode(facts, image, out);
  SecureBootOff(facts, out);
  KeysMissing(facts, image, out);
  TestKeys(facts, image, out);
  KekMissing2023(facts, image, out);
  DbxOutdated(facts, reference, image, out);
  NoRoom(facts, reference, out);
  DbMissing2023(facts, image, out);
  Malformed(facts, out);
  ExpiredSigners(facts, out);
  // The sort has to be stable to keep the rule order among equal severities. The enumerators
  // ascend from kInfo to kHigh, so "greater" puts high first.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
  return out;
}

}  // namespace nvramctl
