// `secureboot audit`: the findings as a table a person reads at a glance, most severe first, or as
// JSON; exit 0 with nothing above info, 2 with findings, 1 on error.
#include "tools/nvramctl/secureboot_audit.h"

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/secureboot_audit_facts.h"

namespace nvramctl {

namespace {

// Runs the audit from loading the reference dbx to the printed report and the exit status. Audit
// has the facts gathered from the image, passes them to the rules, and then lets the fixes be
// signed and tried before anything is printed. Signing gives a finding a trial, and trying turns a
// trial into a verdict, so both steps have to come before the output. The findings arrive sorted
// by severity, and both renderings keep that order. The command table at the end ties the option
// names to the ones Audit looks up.
constexpr int kExitFindings = 2;

// The ordered JSON type keeps keys in the order they are added, so the output has a stable layout
// for people and for text comparison.
nlohmann::ordered_json FindingsJson(const std::string& reference, const std::vector<Finding>& findings) {
  nlohmann::ordered_json j;
  j["reference_dbx"] = reference;
  // Created as an array up front, so an audit without findings prints [] instead of leaving the
  // key out.
  j["findings"] = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    // The braces hold pairs that each start with a string, which the JSON library turns into one
    // object appended to the array.
    j["findings"].push_back({{"id", f.id},
                             {"severity", SeverityName(f.severity)},
                             {"variable", f.variable},
                             {"detail", f.detail},
                             {"fix", f.fix},
                             {"verdict", f.verdict}});
  }
  return j;
}

// Text as wide as its column or wider still gets one space, so neighbouring columns cannot run
// together; it is not cut, it pushes the rest of the line right. "kek-missing-2023-ca" has 19
// characters and gets two spaces in a column of 21.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string FindingsText(const std::string& reference, const std::vector<Finding>& findings) {
  if (findings.empty()) return "no findings (dbx held against " + reference + ")\n";
  constexpr size_t kSeverityWidth = 9, kIdWidth = 21, kWhereWidth = 11;
  // 9 + 21 + 11 = 41 spaces, which puts the fix and dry-run lines under the evidence column.
  const std::string indent(kSeverityWidth + kIdWidth + kWhereWidth, ' ');
  std::string out = Padded("SEVERITY", kSeverityWidth) + Padded("FINDING", kIdWidth) + Padded("WHERE", kWhereWidth) +
                    "EVIDENCE / FIX / DRY RUN\n";
  // Indexed by the numeric value of Severity, kInfo = 0 to kHigh = 3. A new severity needs a
  // larger array and a place in the summary loop below.
  size_t counts[4] = {};
  for (const Finding& f : findings) {
    ++counts[static_cast<int>(f.severity)];
    out += Padded(SeverityName(f.severity), kSeverityWidth) + Padded(f.id, kIdWidth) +
           Padded(f.variable, kWhereWidth) + f.detail + "\n";
    out += indent + "fix: " + f.fix + "\n";
    out += indent + "dry run: " + f.verdict + "\n";
  }
  out += std::to_string(findings.size()) + " finding" + (findings.size() == 1 ? "" : "s") + ":";
  const char* separator = " ";
  // Severities without findings are left out. Two high and one medium finding give "3 findings: 2
  // high, 1 medium"; the separator starts as a space and becomes a comma after the first part.
  for (Severity s : {Severity::kHigh, Severity::kMedium, Severity::kLow, Severity::kInfo}) {
    if (counts[static_cast<int>(s)] == 0) continue;
    out += separator + std::to_string(counts[static_cast<int>(s)]) + " " + SeverityName(s);
    separator = ", ";
  }
  return out + " (dbx held against " + reference + ")\n";
}

int Audit(const ParsedArguments& args) {
  const std::string image = args.positional(0);
  const ReferenceDbx reference = LoadReference(args.value("reference"));
  if (auto pk = args.value("pk")) ReadOwnerPlatformKey(*pk);  // bad input is found before the machine starts
  const AuditFacts facts = GatherAuditFacts(image, reference);
  std::vector<Finding> findings = AuditFindings(facts, reference, image);
  // Has to run before TryFixes, which passes over findings without a trial. Signing is what gives
  // the KEK finding a trial when no publisher's update fits the enrolled PK.
  if (auto pk = args.value("pk")) SignFixesWithOwnerKey(ReadOwnerPlatformKey(*pk), findings);
  TryFixes(image, findings);
  if (args.has("json")) {
    std::cout << FindingsJson(reference.name, findings).dump(2) << "\n";
  } else {
    std::cout << FindingsText(reference.name, findings);
  }
  for (const Finding& f : findings) {
    // The enumerators ascend from kInfo, so this holds for low, medium and high. An image whose
    // sole findings are expired signers exits with 0.
    if (f.severity > Severity::kInfo) return kExitFindings;
  }
  return 0;
}

}  // namespace

// The option names here must stay the same as the strings Audit passes to has() and value(). The
// finding ids in the help text are written by hand, so a new or renamed rule needs its line
// changed here too.
std::vector<Command> SecureBootAuditCommands() {
  return {
      {{"secureboot audit", {"IMAGE"},
        {{"json", "", "Print {\"findings\":[{\"id\",\"severity\",\"variable\",\"detail\",\"fix\",\"verdict\"}]}."},
         {"reference", "DBXUPDATE", "Hold dbx against this update (.auth, or bare signature lists) instead of the "
                                    "newest one nvramctl carries."},
         {"pk", "CERT:KEY", "Your platform key: a KEK update the fixes need is signed with it and tried too."}},
        "what is wrong with an image's secure boot, and the command that mends it",
        "    Reads the image through the variable service, as status does, and reports each finding\n"
        "    with its severity (high, medium, info), the evidence (which variable, which certificate\n"
        "    by subject CN and SHA-256, which hashes) and the fix: the nvramctl commands or the\n"
        "    publisher's object (secureboot object NAME) that mends it, with a dry-run verdict: the\n"
        "    kept publisher's object is tried on a copy of the flash (would it be taken, does it\n"
        "    fit); a fix that needs your own keys says so and gives the room it has, but the KEK\n"
        "    update is signed with --pk's key and tried when it is given.\n"
        "      setup-mode           no PK enrolled: signatures are not enforced\n"
        "      secureboot-off       a PK is enrolled but SecureBoot reads 0\n"
        "      keys-missing         a PK is enrolled but db or KEK is not set\n"
        "      test-pk              PK or a KEK marked not for production in its subject or issuer\n"
        "                           CN (DO NOT TRUST, DO NOT SHIP, Test, Example, Sample) or with\n"
        "                           an RSA key below 2048 bits\n"
        "      kek-missing-2023-ca  KEK holds Microsoft Corporation KEK CA 2011 but not KEK 2K CA 2023\n"
        "      dbx-outdated         dbx lacks entries of the reference dbx update\n"
        "      no-room              dbx cannot take the reference update, or after it the next one\n"
        "                           as large, even after a reclaim\n"
        "      db-missing-2023-ca   db holds a 2011 Microsoft CA without its 2023 successor\n"
        "      malformed-database   PK, KEK, db or dbx is not whole signature lists\n"
        "      expired-signer       (info) a PK, KEK or db certificate past its notAfter: UEFI\n"
        "                           ignores expiry\n"
        "    The Microsoft CAs are recognised by exact subject CN and SHA-256 only. The reference dbx\n"
        "    is dbx_x64_latest.auth, carried inside nvramctl. Reads the image only.\n"
        "    Exit status: 0 with no finding above info, 2 with findings, 1 on error.\n"},
       Audit},
  };
}

}  // namespace nvramctl
