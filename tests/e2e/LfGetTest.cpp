// lf-get as a user runs it: relative targets land in the working folder
// (plain, with a torrent, continued, in a batch), a dead server ends with a
// status and its meaning within the start timeout, a target that cannot be
// written names the file and the system's reason, and LANTERNFISH_PROXY
// sends the connections through a proxy.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/EngineTask.h"
#include "tests/support/Nginx.h"
#include "tests/support/TestDirs.h"

namespace {

const std::string kLfGet = std::string(LF_BINARY_DIR) + "/tools/lf-get/lf-get";

class LfGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lftest::FileExists(kLfGet));
        ASSERT_EQ(lftest::Run("mkdir -p '" + www + "' '" + work + "'"), 0);
        lftest::WriteFile(www + "/f.bin", lftest::PseudoRandomBytes(300000, 7));
        ASSERT_TRUE(nginx.Start(www));
    }
    // Runs lf-get in `folder` with the arguments (already quoted); stdout and
    // stderr together.
    std::string LfGet(const std::string& folder, const std::string& args,
                      const std::string& env = "") {
        return lftest::Capture("cd '" + folder + "' && " + env + " '" + kLfGet + "' " + args +
                               " 2>&1");
    }

    lftest::TempDir dir;
    const std::string www = dir / "www";
    const std::string work = dir / "work";
    lftest::NginxServer nginx;
};

TEST_F(LfGetTest, RelativeTargetsAreInTheWorkingFolder) {
    const std::string served = lftest::ReadFile(www + "/f.bin");
    const std::string torrent = lfe2e::MakeTorrent(www + "/f.bin", dir / "f.torrent", 16);
    const std::string url = nginx.Url("/f.bin");
    lftest::WriteFile(work + "/batch.list", "batch.bin - " + url + "\n");
    struct Case {
        const char* name;
        std::string args;
        const char* target;
    } cases[] = {
        {"plain", "plain.bin " + url, "plain.bin"},
        {"torrent", "--torrent '" + torrent + "' sub/torrent.bin " + url, "sub/torrent.bin"},
        {"recover", "--recover ./recovered.bin " + url, "recovered.bin"},
        {"batch", "--batch batch.list", "batch.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = LfGet(work, c.args);
        EXPECT_NE(out.find("status=20206"), std::string::npos) << out;
        EXPECT_EQ(lftest::ReadFile(work + "/" + c.target), served);
        EXPECT_FALSE(lftest::FileExists(std::string("/") + c.target));
    }
}

// Nothing listens on the port: the task gives up within the (shortened)
// start timeout and lf-get says which status and what it means.
TEST_F(LfGetTest, DeadServerEndsWithItsStatusAndMeaning) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(lftest::FreeTcpPort()) + "/f.bin";
    const std::string torrent = lfe2e::MakeTorrent(www + "/f.bin", dir / "f.torrent", 16);
    const std::string env =
        "LANTERNFISH_START_TIMEOUT_SECONDS=2 LANTERNFISH_NO_SOURCE_SECONDS=1000";
    for (const std::string& args :
         {"plain.bin " + dead, "--torrent '" + torrent + "' t.bin " + dead}) {
        SCOPED_TRACE(args);
        const std::string out = LfGet(work, args, env);
        EXPECT_NE(out.find("status=20209"), std::string::npos) << out;
        EXPECT_NE(out.find("no source became usable within the start timeout"), std::string::npos)
            << out;
    }
}

TEST_F(LfGetTest, UnwritableTargetNamesTheFileAndTheReason) {
    lftest::WriteFile(work + "/plainfile", "x");
    ASSERT_EQ(lftest::Run("mkdir -p '" + work + "/ro'"), 0);
    const std::string url = nginx.Url("/f.bin");
    struct Case {
        const char* name;
        std::string command;  // run in `work`
        std::string reason;
    } cases[] = {
        {"below a regular file", "'" + kLfGet + "' plainfile/out.bin " + url, "Not a directory"},
        {"read-only file system",
         "unshare --mount sh -c \"mount -t tmpfs -o ro none ro && '" + kLfGet + "' --torrent '" +
             lfe2e::MakeTorrent(www + "/f.bin", dir / "f.torrent", 16) + "' ro/out.bin " + url +
             "\"",
         "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = lftest::Capture("cd '" + work + "' && " + c.command + " 2>&1");
        EXPECT_NE(out.find("status=20215"), std::string::npos) << out;
        EXPECT_NE(out.find("the target file cannot be written"), std::string::npos) << out;
        EXPECT_NE(out.find("out.bin"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    }
}

// The program reads LANTERNFISH_PROXY at engine start: with a SOCKS5 proxy
// whose outgoing connections leave from 127.0.0.2, nginx sees only that
// address; with the variable unset, only 127.0.0.1.
TEST_F(LfGetTest, ProxyFromTheEnvironment) {
    ASSERT_TRUE(lftest::HaveProgram("microsocks"));
    const int socks = lftest::FreeTcpPort();
    lftest::ChildProcess microsocks;
    ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks),
                                  "-b", "127.0.0.2", "-u", "socksuser", "-P", "socks-pw"},
                                 dir / "microsocks.log"));
    ASSERT_TRUE(lftest::WaitForTcpPort(socks));
    const std::string served = lftest::ReadFile(www + "/f.bin");
    const std::string out =
        LfGet(work, "proxied.bin " + nginx.Url("/f.bin"),
              "LANTERNFISH_PROXY=socks5://socksuser:socks-pw@127.0.0.1:" + std::to_string(socks));
    EXPECT_NE(out.find("status=20206"), std::string::npos) << out;
    EXPECT_EQ(lftest::ReadFile(work + "/proxied.bin"), served);
    const std::string log = nginx.AccessLog();
    EXPECT_NE(log.find("127.0.0.2 "), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.1 "), std::string::npos) << log;
}

}  // namespace
