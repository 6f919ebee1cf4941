// esl, secureboot sign, secureboot status, secureboot enroll and secureboot apply: the secure-boot
// keys of an image, seen, made, enrolled and updated through the variable service itself.
#include "tools/nvramctl/secureboot_commands.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/guid.h"
#include "common/guids.h"
#include "tools/nvramctl/booted_image.h"
#include "tools/nvramctl/image_file.h"
#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/guid_alias.h"
#include "tools/nvramctl/output_file.h"
#include "tools/nvramctl/request_runner.h"
#include "tools/nvramctl/secureboot_objects.h"
#include "tools/nvramctl/secureboot_status.h"
#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

// These four bits make 0x27; with EFI_VARIABLE_APPEND_WRITE, 0x40, the value becomes 0x67. The
// attributes are part of what an authenticated update signs, so Sign and the commands that write
// must build them alike.
constexpr uint32_t kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Empty items are dropped, so "a.der,,b.der," gives two names.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string RequiredOption(const ParsedArguments& args, const std::string& name) {
  auto value = args.value(name);
  if (!value) BadInput("--" + name + " is required");
  return *value;
}

// Without the option each call reads the clock. EnrolmentPlan therefore calls this once and passes
// the result to its steps.
EFI_TIME TimestampOption(const ParsedArguments& args) {
  auto text = args.value("timestamp");
  return text ? ParseTimestamp(*text) : TimestampNow();
}

EFI_GUID OwnerOption(const ParsedArguments& args) {
  auto text = args.value("owner");
  return text ? ParseGuidText(*text) : EFI_GUID{};
}

// The GUID a key variable lives under: PK and KEK are global, the databases are the security ones.
EFI_GUID KeyVariableGuid(const std::string& name) {
  // The names are compared exactly, case included: "db" is accepted and "DB" is refused.
  if (name == "PK" || name == "KEK") return EFI_GLOBAL_VARIABLE;
  if (name == "db" || name == "dbx" || name == "dbt" || name == "dbr") return EFI_IMAGE_SECURITY_DATABASE_GUID;
  BadInput("'" + name + "' is not a secure-boot key variable (PK, KEK, db, dbx, dbt, dbr)");
}

// The signature lists of comma-separated certificate files.
std::vector<uint8_t> CertificateLists(const std::string& files, const EFI_GUID& owner) {
  std::vector<uint8_t> out;
  for (const std::string& file : CommaList(files)) {
    // Each certificate gets a list of its own, since the entries of one signature list share a
    // single size and certificates differ in length. Lists may simply follow one another. The
    // temporary that owns the certificate lives until the end of this statement, so the raw
    // pointer stays valid during the call.
    std::vector<uint8_t> list = CertificateList(ReadCertificate(file).get(), owner);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

int Esl(const ParsedArguments& args) {
  // At least one of the two options is needed; when both are given, the hash list follows the
  // certificate lists in the output.
  if (!args.has("cert") && !args.has("hash")) BadInput("give --cert FILE[,FILE...] or --hash SHA256HEX[,...]");
  EFI_GUID owner = OwnerOption(args);
  std::vector<uint8_t> out;
  if (auto certs = args.value("cert")) out = CertificateLists(*certs, owner);
  if (auto hashes = args.value("hash")) {
    std::vector<std::array<uint8_t, 32>> parsed;
    // Hashes can share one list because each has the same 32 bytes.
    for (const std::string& h : CommaList(*hashes)) parsed.push_back(ParseSha256(h));
    std::vector<uint8_t> list = HashList(parsed, owner);
    out.insert(out.end(), list.begin(), list.end());
  }
  WriteOutputFile(args.positional(0), out);
  return 0;
}

int Sign(const ParsedArguments& args) {
  SignedUpdate update;
  update.name = NameFromText(args.positional(0));
  update.guid = ParseGuidText(args.positional(1));
  // The append bit is covered by the signature, so a file signed with --append has to be written
  // with APPEND_WRITE and one signed without it must not be. ApplyAttributes makes the matching
  // choice when the file is used.
  update.attributes = kKeyAttributes | (args.has("append") ? EFI_VARIABLE_APPEND_WRITE : 0);
  update.timestamp = TimestampOption(args);
  update.payload = ReadFileBytes(args.positional(2));
  // Checked before the certificate and key are read, so a payload that is not a signature list is
  // reported first.
  CheckSignatureListFile(update.payload, args.positional(2));
  X509Ptr cert = ReadCertificate(RequiredOption(args, "cert"));
  KeyPtr key = ReadPrivateKey(RequiredOption(args, "key"));
  // The output is written last: an unreadable key or a failed signature throws before the file is
  // touched.
  WriteOutputFile(args.positional(3), SignUpdate(update, cert.get(), key.get()));
  return 0;
}

// The attributes an apply writes with: dbx updates are published for APPEND_WRITE.
uint32_t ApplyAttributes(const ParsedArguments& args, const std::string& name) {
  if (args.has("append") && args.has("replace")) BadInput("give at most one of --append and --replace");
  // An explicit option wins over the default for the name: db alone gives 0x27, dbx alone 0x67,
  // and dbx with --replace 0x27 again.
  bool append = args.has("append") || (name == "dbx" && !args.has("replace"));
  return kKeyAttributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0);
}

int Apply(const ParsedArguments& args) {
  const std::string name = args.positional(1);
  // The name, the options and the update file are all examined before the image is opened, so a
  // mistake in them costs no boot.
  Variable request{NameFromText(name), KeyVariableGuid(name), ApplyAttributes(args, name),
                   ReadFileBytes(args.positional(2))};
  if (args.has("dry-run")) {
    // DryRunWrite throws when the write would fail, so the return of 0 below is reached only for a
    // write that would succeed.
    DryRunWrite(args.positional(0), request);
    return 0;
  }
  OnBootedImage(args.positional(0), ImageAccess::kWrite, [&](MachineSession& session) {
    // The success line after this call is printed only when the call returns; a refused write
    // leaves by exception.
    SetVariableOrExplain(session, request, "applying " + args.positional(2) + " to ");
    std::printf("applied %s to %s\n", args.positional(2).c_str(), DescribeVariable(request.name, request.guid).c_str());
  });
  return 0;
}

int Status(const ParsedArguments& args) {
  OnBootedImage(args.positional(0), ImageAccess::kRead, [&](MachineSession& session) {
    // The report is built once as JSON and the plain text is made from that same object, so both
    // forms show the same facts. A field added for one has to be handled by SecureBootStatusText
    // to appear in the other.
    nlohmann::ordered_json status = SecureBootStatus(session, args.has("verbose"));
    if (args.has("json")) {
      std::cout << status.dump(2) << "\n";
    } else {
      std::cout << SecureBootStatusText(status);
    }
  });
  return 0;
}

// ---- enroll ----

struct EnrolmentStep {
  std::string what;  // for the plan and for messages
  Variable request;
};

struct PlatformKey {
  // The deleters are given here because these pointers carry a function as their deleter and
  // cannot be left without one. A null key means that only a certificate was named, and KeyStep
  // then builds unsigned updates.
  X509Ptr cert{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

// CERT or CERT:KEY.
PlatformKey ReadPlatformKey(const std::string& text) {
  PlatformKey pk;
  // The last colon separates the two names, so "keys:a.pem:pk.key" is the certificate "keys:a.pem"
  // and the key "pk.key".
  size_t colon = text.rfind(':');
  pk.cert = ReadCertificate(colon == std::string::npos ? text : text.substr(0, colon));
  if (colon != std::string::npos) {
    pk.key = ReadPrivateKey(text.substr(colon + 1));
    // X509_check_private_key returns 1 only for a matching pair. A wrong key is caught here, while
    // the plan is being made, instead of by a refusal in the middle of the enrolment.
    if (X509_check_private_key(pk.cert.get(), pk.key.get()) != 1) {
      BadInput(text.substr(colon + 1) + " is not the key of " + text.substr(0, colon));
    }
  }
  return pk;
}

// One step of the enrolment: signed with the platform key when there is one, else with the unsigned
// descriptor that Setup mode takes.
EnrolmentStep KeyStep(const std::string& name, std::vector<uint8_t> payload, const PlatformKey& pk,
                      const EFI_TIME& timestamp) {
  // The payload is moved into the update, so the size in the description further down has to be
  // taken from update.payload; the parameter no longer holds the bytes.
  SignedUpdate update{NameFromText(name), KeyVariableGuid(name), kKeyAttributes, timestamp, std::move(payload)};
  std::vector<uint8_t> data = pk.key ? SignUpdate(update, pk.cert.get(), pk.key.get()) : UnsignedUpdate(update);
  std::string how = pk.key ? "signed with the platform key" : "unsigned (Setup mode)";
  return {name + " (" + std::to_string(update.payload.size()) + " bytes of signature lists, " + how + ")",
          {update.name, update.guid, update.attributes, data}};
}

// db, dbx, KEK, then PK: the service takes the databases while no PK is enrolled, and PK last ends
// Setup mode.
std::vector<EnrolmentStep> EnrolmentPlan(const ParsedArguments& args) {
  // Owner, time stamp and platform key are settled once for the whole plan. The files are read
  // here as well, so a missing certificate ends the command before the image is booted.
  const EFI_GUID owner = OwnerOption(args);
  const EFI_TIME timestamp = TimestampOption(args);
  PlatformKey pk = ReadPlatformKey(RequiredOption(args, "pk"));
  std::vector<EnrolmentStep> steps;
  if (auto db = args.value("db")) steps.push_back(KeyStep("db", CertificateLists(*db, owner), pk, timestamp));
  if (auto dbx = args.value("dbx")) {
    // The dbx file already carries its own signature, so it bypasses KeyStep and the platform key.
    // It is written with 0x67, which means it must have been signed for an append.
    steps.push_back({"dbx (" + *dbx + " as it was signed, appended)",
                     {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, kKeyAttributes | EFI_VARIABLE_APPEND_WRITE,
                      ReadFileBytes(*dbx)}});
  }
  if (auto kek = args.value("kek")) steps.push_back(KeyStep("KEK", CertificateLists(*kek, owner), pk, timestamp));
  // The PK payload is the platform key's own certificate; when its private key was given, this
  // update is signed by the very key it enrols.
  steps.push_back(KeyStep("PK", CertificateList(pk.cert.get(), owner), pk, timestamp));
  return steps;
}

void RequireNoPlatformKey(MachineSession& session) {
  // The large default buffer matters: with a small one, an existing PK would answer with a buffer
  // error instead of EFI_SUCCESS and slip past the test below.
  host::VariableValue pk = session.client().GetVariable(u"PK", EFI_GLOBAL_VARIABLE, DefaultDataCapacity(session));
  if (pk.status == EFI_SUCCESS) {
    throw ToolError(EFI_WRITE_PROTECTED, "a PK is enrolled already: enrolment starts from Setup mode (delete PK first)");
  }
}

// Shared by the dry run and the real enrolment, so both make the same checks and the same writes.
// The steps run in plan order and a failing one throws, which leaves the later ones untried.
void RunEnrolment(MachineSession& session, const std::vector<EnrolmentStep>& steps) {
  RequireNoPlatformKey(session);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Steps are numbered from 1 in both the error text and the output, so a failure at index 2 is
    // reported as step 3.
    SetVariableOrExplain(session, steps[i].request, "enrolment step " + std::to_string(i + 1) + ": writing ");
    std::printf("%zu. %s: written\n", i + 1, steps[i].what.c_str());
  }
  // Asked of the running machine after the last write, so it shows the mode the enrolment led to.
  std::printf("mode %s\n", SecureBootModeName(session).c_str());
}

int Enroll(const ParsedArguments& args) {
  // The plan is complete before either branch opens the image; the two differ only in whether the
  // session works on a copy of the flash or on the image itself.
  std::vector<EnrolmentStep> steps = EnrolmentPlan(args);
  if (args.has("dry-run")) {
    std::printf("dry run: the enrolment plan, tried on a copy of the flash; the image is unchanged\n");
    OnImageCopy(args.positional(0), [&](MachineSession& session) { RunEnrolment(session, steps); });
    return 0;
  }
  OnBootedImage(args.positional(0), ImageAccess::kWrite, [&](MachineSession& session) { RunEnrolment(session, steps); });
  return 0;
}

// Shared by sign and enroll, which both read the option through TimestampOption.
const char* kTimestampHelp = "The update's time stamp, YYYY-MM-DD HH:MM:SS (UTC); default: the clock now.";
// Shared by esl and enroll, whose OwnerOption supplies the zero GUID mentioned here.
const char* kOwnerHelp = "SignatureOwner of the entries (default the zero GUID, as cert-to-efi-sig-list).";

}  // namespace

// Each entry joins a command's description to its handler. The handlers look up options by the
// names given here and positional arguments by their index, so renaming or reordering one means
// changing the handler too. An option with an empty value text is a plain switch, tested with
// has(); the others carry a value.
std::vector<Command> SecureBootCommands() {
  return {
      {{"esl", {"OUT.esl"},
        {{"cert", "X.der[,X2...]", "Certificates (DER or PEM), one EFI_CERT_X509 list each."},
         {"hash", "SHA256HEX[,...]", "SHA-256 hashes, together in one EFI_CERT_SHA256 list."},
         {"owner", "GUID", kOwnerHelp}},
        "make a signature list (.esl) of certificates and hashes",
        "    Writes what cert-to-efi-sig-list makes: certificates first, then the hash list.\n"},
       Esl},
      {{"secureboot sign", {"NAME", "GUID", "PAYLOAD.esl", "OUT.auth"},
        {{"key", "KEY.pem", "The signer's private key."},
         {"cert", "CERT.pem", "The signer's certificate (it must match the key)."},
         {"append", "", "Sign for an APPEND_WRITE (attributes 0x67 instead of 0x27)."},
         {"timestamp", "T", kTimestampHelp}},
        "sign a signature list as an authenticated update (.auth)",
        "    Writes what sign-efi-sig-list makes: EFI_VARIABLE_AUTHENTICATION_2 with a detached\n"
        "    PKCS#7 SignedData (SHA-256, no signed attributes, the certificate included), then the\n"
        "    payload. An empty PAYLOAD.esl signs a deletion. GUID: global for PK and KEK, security\n"
        "    for db, dbx, dbt, dbr.\n"},
       Sign},
      {{"secureboot status", {"IMAGE"},
        {{"json", "", "Print JSON."}, {"verbose", "", "List every hash entry, not only their count."}},
        "the secure boot mode and the key databases, decoded",
        "    The mode (User, Setup, Audit, Deployed), SetupMode, AuditMode, DeployedMode,\n"
        "    SecureBoot, VendorKeys; PK, KEK, db, dbx, dbt, dbr list by list (type, owners,\n"
        "    certificates with subject, issuer, serial, validity and SHA-256); and the room each\n"
        "    database still has: QueryVariableInfo's room after a reclaim, less the record that\n"
        "    would carry the bytes. Reads the image only.\n"},
       Status},
      {{"secureboot enroll", {"IMAGE"},
        {{"pk", "CERT[:KEY]", "The platform key's certificate, and its private key to sign with."},
         {"kek", "CERT[,CERT...]", "Certificates for KEK."},
         {"db", "CERT[,CERT...]", "Certificates for db."},
         {"dbx", "FILE.auth", "A signed dbx update, appended as it is."},
         {"owner", "GUID", kOwnerHelp},
         {"timestamp", "T", kTimestampHelp},
         {"dry-run", "", "Show the plan and try it on a copy of the flash; write nothing."}},
        "enrol PK, KEK, db (and dbx) from Setup mode",
        "    Writes db, dbx, KEK, then PK through the communication buffer, each signed with the\n"
        "    platform key when KEY is given; the platform leaves Setup mode with the PK. Refused\n"
        "    when a PK is enrolled already. The image is written only when every step succeeded.\n"},
       Enroll},
      {{"secureboot apply", {"IMAGE", "VAR", "FILE.auth"},
        {{"append", "", "Write with APPEND_WRITE (the default for dbx)."},
         {"replace", "", "Write without APPEND_WRITE (the default for the others)."},
         {"dry-run", "", "Say whether the service would take it and whether it fits; write nothing."}},
        "apply a signed update to PK, KEK, db, dbx, dbt or dbr",
        "    The update goes through the communication buffer as the operating system sends it.\n"
        "    A dry run makes the same write on a copy of the flash and reports: accepted, fits (now\n"
        "    or after a reclaim); accepted but does not fit (EFI_OUT_OF_RESOURCES); or refused, with\n"
        "    the rule. It exits 1 unless the write would succeed.\n"},
       Apply},
  };
}

}  // namespace nvramctl
