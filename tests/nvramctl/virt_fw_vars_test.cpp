// nvramctl's exports and imports against the real virt-fw-vars (virt-firmware 24.4): our export
// written into an OVMF store by virt-fw-vars and read back the same, timestamps included; the
// JSON virt-fw-vars writes of OVMF's Microsoft store and of its Red Hat enrolment imported into an
// image whose secure-boot state then matches what virt-fw-vars prints; our own export of an
// enrolled image re-imported with the same state; and an import that fails leaving the image as
// it was.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "nvramctl_fixture.h"

namespace nvramctl_test {
namespace {

namespace fs = std::filesystem;

// Debian's ovmf package: the empty store virt-fw-vars writes variables onto.
constexpr const char* kOvmfEmptyStore = "/usr/share/OVMF/OVMF_VARS_4M.fd";

std::string Key(const std::string& name) { return FixturePath("secureboot/" + name).string(); }

// The peer beside the repository, else on PATH; empty when neither has it.
std::string FindVirtFwVars() {
  fs::path beside = fs::path(NVRAM_SOURCE_DIR) / ".." / "shared" / "peers" / "virt-fw-vars";
  if (fs::exists(beside)) return fs::canonical(beside).string();
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / "virt-fw-vars";
    if (!dir.empty() && fs::exists(candidate)) return candidate.string();
  }
  return "";
}

class VirtFwVarsTest : public NvramctlTest {
 protected:
  // A shell command in the test's directory; output in sh.out and sh.err.
  Outcome Shell(const std::string& command) {
    std::string line = "cd " + Quote(dir_.string()) + " && (" + command + ") > sh.out 2> sh.err";
    int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(Path("sh.out")), ReadText(Path("sh.err"))};
  }

  // virt-fw-vars with the words; fails the test when it does not succeed.
  std::string VirtFwVars(const std::string& words) {
    Outcome o = Shell(Quote(peer_) + " " + words);
    EXPECT_EQ(o.exit_code, 0) << "virt-fw-vars " << words << ": " << o.err;
    return o.out;
  }

  bool HavePeer() {
    peer_ = FindVirtFwVars();
    return !peer_.empty();
  }

  // An image enrolled as a platform owner does it: db, KEK, PK signed with the platform key, then
  // a later db append signed by the KEK, so the variables carry different timestamps.
  void EnrolImage(const std::string& image) {
    Ok({"create", image});
    Ok({"set", image, "Timeout", "global", "--hex", "0500"});
    Ok({"set", image, "Color", "5A1E5A1E-0001-4ABC-0102-030405060708", "--text", "blue"});
    Ok({"secureboot", "enroll", image, "--pk", Key("pk.crt") + ":" + Key("pk.key"), "--kek", Key("kek.crt"), "--db",
        Key("db.crt"), "--timestamp", "2024-01-02 03:04:05"});
    Ok({"esl", "db2.esl", "--cert", Key("db2.crt")});
    Ok({"secureboot", "sign", "db", "security", "db2.esl", "db2.auth", "--append", "--cert", Key("kek.crt"), "--key",
        Key("kek.key"), "--timestamp", "2024-05-06 07:08:09"});
    Ok({"secureboot", "apply", image, "db", "db2.auth", "--append"});
  }

  std::string peer_;
};

#define REQUIRE_VIRT_FW_VARS()                                                                          \
  do {                                                                                                  \
    if (!HavePeer()) {                                                                                  \
      GTEST_SKIP() << "virt-fw-vars is neither at ../shared/peers/virt-fw-vars beside the repository " \
                      "nor on PATH";                                                                    \
    }                                                                                                   \
  } while (0)

// Variables of a virt-fw-vars JSON by "name guid", each with attr, data and time (when present).
std::map<std::string, nlohmann::json> ByNameAndGuid(const nlohmann::json& doc) {
  std::map<std::string, nlohmann::json> out;
  for (const nlohmann::json& v : doc["variables"]) {
    nlohmann::json kept = {{"attr", v["attr"]}, {"data", v["data"]}};
    if (v.contains("time")) kept["time"] = v["time"];
    out[v["name"].get<std::string>() + " " + v["guid"].get<std::string>()] = kept;
  }
  return out;
}

TEST_F(VirtFwVarsTest, OurExportWrittenIntoAnOvmfStoreReadsBackTheSame) {
  REQUIRE_VIRT_FW_VARS();
  if (!fs::exists(kOvmfEmptyStore)) GTEST_SKIP() << kOvmfEmptyStore << " is missing (Debian's ovmf package)";
  EnrolImage("nv.img");
  Ok({"export", "nv.img", "ours.json", "--format", "virt-fw-vars"});
  VirtFwVars("-i " + std::string(kOvmfEmptyStore) + " --set-json ours.json -o back.fd");
  VirtFwVars("-i back.fd --output-json back.json");

  std::map<std::string, nlohmann::json> ours = ByNameAndGuid(nlohmann::json::parse(ReadText(Path("ours.json"))));
  std::map<std::string, nlohmann::json> back = ByNameAndGuid(nlohmann::json::parse(ReadText(Path("back.json"))));
  EXPECT_EQ(back, ours);
  // The key variables carry the time of their last accepted write: 2024-01-02 03:04:05 for PK and
  // KEK, the append's 2024-05-06 07:08:09 for db (EFI_TIME: year 07e8 little-endian, ...).
  const std::string global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  EXPECT_EQ(ours["PK " + global]["time"], "e8070102030405000000000000000000");
  EXPECT_EQ(ours["KEK " + global]["time"], "e8070102030405000000000000000000");
  EXPECT_EQ(ours["db d719b2cb-3d3a-4596-a3bc-dad00e67656f"]["time"], "e8070506070809000000000000000000");
  EXPECT_FALSE(ours["Timeout " + global].contains("time"));
  // What virt-fw-vars prints of the store it wrote: the same times.
  std::string printed = VirtFwVars("-i back.fd -p -v");
  EXPECT_NE(printed.find("name=db guid=guid:EfiImageSecurityDatabase size=1688 time=2024-05-06 07:08:09"),
            std::string::npos)
      << printed;
}

// One signature list as both sides describe it.
struct ListView {
  std::string type;  // "X509", "SHA256"
  size_t count;
  std::vector<std::string> hashes;  // SHA-256 entries, lower-case hex
  bool operator==(const ListView&) const = default;
};

struct DatabaseView {
  std::string time;  // "YYYY-MM-DD HH:MM:SS"
  std::vector<ListView> lists;
  std::multiset<std::string> certificates;  // "owner sha256" of each X.509 entry
  bool operator==(const DatabaseView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DatabaseView& d) {
  os << "time " << d.time << ";";
  for (const ListView& l : d.lists) os << " " << l.type << " x" << l.count << " (" << l.hashes.size() << " hashes)";
  for (const std::string& c : d.certificates) os << "; " << c;
  return os;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `virt-fw-vars -p -v` of PK, KEK, db and dbx: lists by type and count, the hashes they print,
// and the certificates `--extract-certs` wrote (NAME-OWNER-CN.pem), each by the SHA-256 of its DER.
std::map<std::string, DatabaseView> PeerView(const std::function<Outcome(const std::string&)>& shell,
                                             const std::string& printed, const fs::path& certs) {
  std::map<std::string, DatabaseView> out;
  std::istringstream in(printed);
  DatabaseView* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("name=", 0) == 0) {
      std::string name = line.substr(5, line.find(' ') - 5);
      bool key = name == "PK" || name == "KEK" || name == "db" || name == "dbx";
      current = key ? &out[name] : nullptr;
      size_t time = line.find(" time=");
      if (current != nullptr && time != std::string::npos) current->time = line.substr(time + 6);
    } else if (current != nullptr && line.rfind("  siglist type=guid:EfiCert", 0) == 0) {
      std::string type = line.substr(27, line.find(' ', 27) - 27);
      size_t count = std::stoul(line.substr(line.find("count=") + 6));
      current->lists.push_back({type == "X509" ? "X509" : type == "Sha256" ? "SHA256" : type, count, {}});
    } else if (current != nullptr && !current->lists.empty() && line.size() == 68 && line.rfind("    ", 0) == 0 &&
               line.find(' ', 4) == std::string::npos) {
      current->lists.back().hashes.push_back(line.substr(4));
    }
  }
  for (const auto& entry : fs::directory_iterator(certs)) {
    std::string file = entry.path().filename().string();
    std::string name = file.substr(0, file.find('-'));
    std::string owner = file.substr(name.size() + 1, 36);
    Outcome o = shell("openssl x509 -in " + Quote(entry.path().string()) + " -outform DER | sha256sum");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    out[name].certificates.insert(owner + " " + o.out.substr(0, 64));
  }
  return out;
}

// `nvramctl secureboot status --json --verbose` and the export's times, in the same terms.
std::map<std::string, DatabaseView> OurView(const nlohmann::json& status, const nlohmann::json& exported) {
  std::map<std::string, DatabaseView> out;
  for (const nlohmann::json& d : status["databases"]) {
    if (!d["present"].get<bool>()) continue;
    DatabaseView& view = out[d["name"].get<std::string>()];
    view.time = d.value("time", "");
    for (const nlohmann::json& l : d["lists"]) {
      ListView list{l["type"].get<std::string>(), l["entries"].get<size_t>(), {}};
      for (const nlohmann::json& h : l.value("hashes", nlohmann::json::array())) list.hashes.push_back(h["data"]);
      for (const nlohmann::json& c : l.value("certificates", nlohmann::json::array())) {
        view.certificates.insert(Lower(c["owner"].get<std::string>()) + " " + c["sha256"].get<std::string>());
      }
      view.lists.push_back(list);
    }
  }
  // The export carries the same times.
  for (const nlohmann::json& v : exported["variables"]) {
    auto it = out.find(v["name"].get<std::string>());
    if (it != out.end()) EXPECT_EQ(v.value("time", ""), it->second.time) << v["name"];
  }
  return out;
}

struct StoreCase {
  const char* fixture;
  std::vector<std::string> skipped;  // what the import names as skipped
};

TEST_F(VirtFwVarsTest, ImportedOvmfStoresShowTheKeysVirtFwVarsPrints) {
  REQUIRE_VIRT_FW_VARS();
  const StoreCase cases[] = {
      {"virt-fw-vars/ovmf-4m-ms.json",
       {"\"certdb\" D9BEE56E-75DC-49D9-B4D7-B534210F637A: skipped: OVMF's certificate bookkeeping",
        "\"VendorKeysNv\" 9073E4E0-60EC-4B6E-9903-4C223C260F3C: skipped: OVMF's VendorKeysNv"}},
      {"virt-fw-vars/redhat-enrolled.json", {}},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string fixture = FixturePath(c.fixture).string();
    fs::remove(Path("nv.img"));
    Ok({"create", "nv.img"});
    std::string report = Ok({"import", "nv.img", fixture}).out;
    for (const std::string& line : c.skipped) EXPECT_NE(report.find(line), std::string::npos) << report;
    EXPECT_NE(report.find("\"PK\" global: written with its timestamp "), std::string::npos) << report;
    EXPECT_NE(report.find("; the mode is now User\n"), std::string::npos) << report;
    // PK comes after the databases and KEK.
    EXPECT_LT(report.find("\"KEK\" global: written"), report.find("\"PK\" global: written")) << report;
    EXPECT_LT(report.find("\"db\" security: written"), report.find("\"PK\" global: written")) << report;

    nlohmann::json status = nlohmann::json::parse(Ok({"secureboot", "status", "nv.img", "--json", "--verbose"}).out);
    EXPECT_EQ(status["mode"], "User");
    EXPECT_EQ(status["SecureBoot"], 1);
    EXPECT_EQ(status["SetupMode"], 0);
    nlohmann::json exported = nlohmann::json::parse(Ok({"export", "nv.img"}).out);

    fs::path certs = Path("certs");
    fs::remove_all(certs);
    fs::create_directories(certs);
    std::string printed = VirtFwVars("-i " + Quote(fixture) + " -p -v");
    Outcome extracted = Shell("cd certs && " + Quote(peer_) + " -i " + Quote(fixture) + " --extract-certs");
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    std::map<std::string, DatabaseView> peer =
        PeerView([&](const std::string& command) { return Shell(command); }, printed, certs);
    std::map<std::string, DatabaseView> ours = OurView(status, exported);
    EXPECT_EQ(ours, peer);
    EXPECT_EQ(peer.size(), 4u);  // PK, KEK, db, dbx
    EXPECT_FALSE(peer["KEK"].certificates.empty());
  }
}

// An export's variables sorted by name and GUID.
nlohmann::json SortedVariables(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text);
  std::vector<nlohmann::json> list(doc["variables"].begin(), doc["variables"].end());
  std::sort(list.begin(), list.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::make_pair(a["name"].get<std::string>(), a["guid"].get<std::string>()) <
           std::make_pair(b["name"].get<std::string>(), b["guid"].get<std::string>());
  });
  doc["variables"] = list;
  return doc;
}

// A virt-fw-vars time with nanoseconds (as virt-fw-vars writes the clock's) is kept to the second:
// the store keeps whole seconds, and the service takes no sub-second part in a replacing write.
TEST_F(VirtFwVarsTest, TimesAreKeptToTheSecond) {
  nlohmann::json doc = nlohmann::json::parse(ReadText(FixturePath("virt-fw-vars/redhat-enrolled.json")));
  for (nlohmann::json& v : doc["variables"]) {
    if (v["name"] == "PK") v["time"] = "de070a1f0b0f250015cd5b0700000000";  // 2014-10-31 11:15:37.123456789
  }
  WriteText(Path("ns.json"), doc.dump());
  Ok({"create", "nv.img"});
  Ok({"import", "nv.img", "ns.json"});
  nlohmann::json back = nlohmann::json::parse(Ok({"export", "nv.img", "--format", "virt-fw-vars"}).out);
  for (const nlohmann::json& v : back["variables"]) {
    if (v["name"] == "PK") EXPECT_EQ(v["time"], "de070a1f0b0f25000000000000000000");
  }
  // A time that is not 16 bytes is refused, naming the variable.
  doc["variables"][0]["time"] = "de070a1f0b0f25";
  WriteText(Path("short.json"), doc.dump());
  Outcome o = Run({"import", "nv.img", "short.json"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("variable 0: time is not the 16 bytes of an EFI_TIME"), std::string::npos) << o.err;
}

// The state of an image that can be compared across images: everything but the free space.
nlohmann::json ComparableStatus(nlohmann::json status) {
  status.erase("remaining_storage");
  for (nlohmann::json& d : status["databases"]) d.erase("room");
  return status;
}

TEST_F(VirtFwVarsTest, OwnExportOfAnEnrolledImageReimportsWithTheSameState) {
  EnrolImage("enrolled.img");
  nlohmann::json status =
      ComparableStatus(nlohmann::json::parse(Ok({"secureboot", "status", "enrolled.img", "--json", "--verbose"}).out));
  for (const char* format : {"json", "virt-fw-vars"}) {
    SCOPED_TRACE(format);
    std::string file = std::string(format) + ".json";
    Ok({"export", "enrolled.img", file, "--format", format});
    fs::remove(Path("fresh.img"));
    Ok({"create", "fresh.img"});
    std::string report = Ok({"import", "fresh.img", file}).out;
    EXPECT_NE(report.find("\"db\" security: written with its timestamp 2024-05-06 07:08:09, unsigned"),
              std::string::npos)
        << report;
    EXPECT_EQ(ComparableStatus(nlohmann::json::parse(Ok({"secureboot", "status", "fresh.img", "--json", "--verbose"}).out)),
              status);
    // Exported again: the same variables with the same times (in whatever order the store has them).
    EXPECT_EQ(SortedVariables(Ok({"export", "fresh.img", "--format", format}).out), SortedVariables(ReadText(Path(file))));
    // And once more onto itself: nothing to do.
    std::string again = Ok({"import", "fresh.img", file}).out;
    EXPECT_NE(again.find("0 of "), std::string::npos) << again;
  }
}

// Audit and Deployed mode come back the way the platform reaches them: the export's
// DeploymentModeNv is the firmware's own, so the import writes AuditMode or DeployedMode := 1.
TEST_F(VirtFwVarsTest, AuditAndDeployedModeReimport) {
  struct Case {
    const char* mode;
    bool enrolled;
    const char* switch_name;
  };
  for (const Case& c : {Case{"Deployed", true, "DeployedMode"}, Case{"Audit", false, "AuditMode"}}) {
    SCOPED_TRACE(c.mode);
    fs::remove(Path("mode.img"));
    fs::remove(Path("fresh.img"));
    if (c.enrolled) {
      EnrolImage("mode.img");
    } else {
      Ok({"create", "mode.img"});
    }
    Ok({"set", "mode.img", c.switch_name, "global", "--hex", "01", "--attrs", "BS|RT"});
    Ok({"export", "mode.img", "mode.json"});
    Ok({"create", "fresh.img"});
    std::string report = Ok({"import", "fresh.img", "mode.json"}).out;
    EXPECT_NE(report.find(std::string("\"DeploymentModeNv\" deployment-mode-nv: set through ") + c.switch_name +
                          " := 1; the mode is now " + c.mode + "\n"),
              std::string::npos)
        << report;
    nlohmann::json status = nlohmann::json::parse(Ok({"secureboot", "status", "fresh.img", "--json"}).out);
    EXPECT_EQ(status["mode"], c.mode);
    EXPECT_EQ(status[c.switch_name], 1);
  }
}

// Each import fails as a whole and leaves the image byte for byte as it was.
TEST_F(VirtFwVarsTest, AnImportThatFailsLeavesTheImageUnchanged) {
  EnrolImage("enrolled.img");
  Ok({"export", "enrolled.img", "enrolled.json"});
  nlohmann::json doc = nlohmann::json::parse(ReadText(Path("enrolled.json")));
  auto variant = [&](const std::string& file, auto change) {
    nlohmann::json copy = doc;
    for (nlohmann::json& v : copy["variables"]) change(v);
    WriteText(Path(file), copy.dump());
  };
  // Without PK and KEK: an image still in the state that takes unsigned key variables.
  variant("no-pk.json", [](nlohmann::json&) {});
  nlohmann::json noPk = nlohmann::json::parse(ReadText(Path("no-pk.json")));
  nlohmann::json kept = nlohmann::json::array();
  for (const nlohmann::json& v : noPk["variables"]) {
    if (v["name"] != "PK" && v["name"] != "KEK") kept.push_back(v);
  }
  noPk["variables"] = kept;
  WriteText(Path("no-pk.json"), noPk.dump());
  // db one second older than the image's db: the service takes only newer writes.
  variant("older-db.json", [](nlohmann::json& v) {
    if (v["name"] == "db") {
      v["time"] = "2024-05-06 07:08:08";
      v["data"] = v["data"].get<std::string>().substr(0, 2 * 843);  // the first list alone
    }
  });
  variant("bad-time.json", [](nlohmann::json& v) {
    if (v["name"] == "KEK") v["time"] = "2024-02-30 00:00:00";
  });
  Ok({"create", "setup.img"});
  Ok({"import", "setup.img", FixturePath("virt-fw-vars/redhat-enrolled.json").string(), "--format", "virt-fw-vars"});
  Ok({"create", "db-only.img"});
  Ok({"import", "db-only.img", "no-pk.json"});
  struct Case {
    const char* what;
    const char* image;
    std::string input;
    const char* status;
    const char* says;
  };
  const Case cases[] = {
      {"keys into an image with another PK", "setup.img", "enrolled.json", "EFI_SECURITY_VIOLATION",
       "the image has a PK enrolled"},
      {"an older timestamp", "db-only.img", "older-db.json", "EFI_SECURITY_VIOLATION", "importing \"db\" security"},
      {"a date that does not exist", "db-only.img", "bad-time.json", "EFI_INVALID_PARAMETER", "2024-02-30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> before = ReadBytes(Path(c.image));
    Outcome o = Run({"import", c.image, c.input});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.status), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(ReadBytes(Path(c.image)), before);
  }
}

}  // namespace
}  // namespace nvramctl_test
