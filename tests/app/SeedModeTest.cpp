// `lanternfish --seed DIR` serves a release folder only when every file is
// there with the release's size and MD5 digest: a table of broken folders is
// refused before the engine starts, a good one is served until SIGTERM and
// the figures it prints at the end are read back. With --upload-limit a
// libtorrent leecher gets a file no faster than the limit allows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ReleaseFiles.h"
#include "tests/support/BtPeers.h"
#include "tests/support/OpenTracker.h"
#include "tests/support/TestDirs.h"

namespace {

using namespace std::chrono_literals;
using lfapptest::kReleaseFileNames;

const std::string kProgram = std::string(LF_BINARY_DIR) + "/app/lanternfish";

class SeedModeTest : public ::testing::Test {
public:
    void SetUp() override { MakeRelease("http://127.0.0.1:1/announce", 0); }

    // The eight files (file 2 of `bigSize` bytes when not 0) and a release
    // of them whose torrents name `tracker`.
    void MakeRelease(const std::string& tracker, size_t bigSize) {
        std::filesystem::remove_all(dir / "files");
        std::filesystem::remove_all(dir / "release");
        std::filesystem::create_directories(dir / "files");
        std::string cmd = std::string(LF_BINARY_DIR) +
                          "/tools/make-release/lf-make-release --out " + (dir / "release") +
                          " --base-url http://127.0.0.1:1/qarrd160107/"
                          " --list-url http://127.0.0.1:1/resources.xml"
                          " --tracker " +
                          tracker + " --piece-length 16384";
        for (int i = 0; i < 8; ++i) {
            const size_t size = i == 2 && bigSize > 0 ? bigSize : 20000 + 1000 * i;
            lftest::WriteFile(File(i), lftest::PseudoRandomBytes(size, 500 + i));
            cmd += " " + File(i);
        }
        ASSERT_EQ(lftest::Run(cmd + " >/dev/null"), 0);
    }

    std::vector<std::string> Command(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv = {"env",
                                         "LANGUAGE=en",
                                         "LANG=en_US.UTF-8",
                                         "LANTERNFISH_DATA_HOME=" + (dir / "data"),
                                         "LANTERNFISH_RENDEZVOUS_HOST=127.0.0.1",
                                         "LANTERNFISH_RENDEZVOUS_PORT=1",
                                         kProgram,
                                         "--release",
                                         dir / "release",
                                         "--seed",
                                         dir / "files",
                                         "--listen",
                                         std::to_string(lftest::FreeTcpPort())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Waits for the seeder's "Seeding;" line (60 s at most).
    bool Serving(const std::string& log) const {
        return lftest::WaitUntil(
            [&] { return lftest::ReadFile(log).find("Seeding;") != std::string::npos; }, 60s);
    }

    std::string File(int i) const { return dir / (std::string("files/") + kReleaseFileNames[i]); }

protected:
    lftest::TempDir dir;
};

TEST_F(SeedModeTest, BrokenFoldersAreRefused) {
    struct Case {
        const char* name;
        std::function<void(SeedModeTest&)> breakIt;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"missing file", [](SeedModeTest& t) { std::filesystem::remove(t.File(5)); },
         "Missing or of the wrong size, not seeding: "},
        {"short file", [](SeedModeTest& t) { std::filesystem::resize_file(t.File(0), 100); },
         "Missing or of the wrong size, not seeding: "},
        {"one byte changed",
         [](SeedModeTest& t) {
             std::fstream f(t.File(7), std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(12345);
             const char c = static_cast<char>(f.get() ^ 0x01);
             f.seekp(12345);
             f.put(c);
         },
         "MD5 does not match, not seeding: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the good folder for every case.
        const std::string keep = dir / "good";
        std::filesystem::remove_all(keep);
        std::filesystem::copy(dir / "files", keep);
        c.breakIt(*this);
        lftest::ChildProcess p;
        ASSERT_TRUE(p.Start(Command(), dir / "seed.log"));
        const int status = p.Wait();
        const std::string log = lftest::ReadFile(dir / "seed.log");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << log;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_EQ(log.find("Seeding;"), std::string::npos) << log;
        std::filesystem::remove(dir / "seed.log");
        std::filesystem::remove_all(dir / "files");
        std::filesystem::rename(keep, dir / "files");
    }
}

TEST_F(SeedModeTest, UploadLimitsOutOfRangeAreRefused) {
    for (const char* limit : {"-1", "32767", "1000001", "64k", ""}) {
        SCOPED_TRACE(limit);
        lftest::ChildProcess p;
        ASSERT_TRUE(p.Start(Command({"--upload-limit", limit}), dir / "limit.log"));
        const int status = p.Wait();
        const std::string log = lftest::ReadFile(dir / "limit.log");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << log;
        EXPECT_NE(log.find("--upload-limit takes KB/s"), std::string::npos) << log;
        EXPECT_EQ(log.find("Seeding;"), std::string::npos) << log;
    }
}

TEST_F(SeedModeTest, UploadLimitHoldsEachFilesTask) {
    // 2 MiB at 128 KiB/s take 16 s; unlimited, libtorrent has the file
    // from loopback in well under a second. The lower bound on the time
    // (an upper bound on the rate) holds however loaded the machine is.
    constexpr size_t kBig = 2 << 20;
    constexpr int kLimitKiB = 128;
    // The info hashes do not depend on the announce address: the tracker
    // starts with the release's whitelist, and the release is made again
    // naming the tracker's port.
    MakeRelease("http://127.0.0.1:1/announce", kBig);
    std::vector<std::string> hashes;
    for (int i = 1; i <= 8; ++i) {
        hashes.push_back(lftest::TorrentInfoHash(
            dir / ("release/torrents/30" + std::to_string(i) + ".torrent")));
    }
    lftest::OpenTracker tracker;
    ASSERT_TRUE(tracker.Start(hashes, "127.0.0.1"));
    MakeRelease(tracker.HttpAnnounce(), kBig);
    ASSERT_EQ(lftest::TorrentInfoHash(dir / "release/torrents/303.torrent"), hashes[2]);

    lftest::ChildProcess seeder, leecher;
    std::vector<std::string> argv = Command({"--upload-limit", std::to_string(kLimitKiB)});
    argv.insert(argv.begin() + 1, "LANTERNFISH_LOCAL_ADDRESS=127.0.0.2");
    ASSERT_TRUE(seeder.Start(argv, dir / "seed.log"));
    ASSERT_TRUE(Serving(dir / "seed.log")) << lftest::ReadFile(dir / "seed.log");
    ASSERT_TRUE(lftest::WaitUntil([&] { return tracker.Scrape(hashes[2]).complete == 1; }, 30s));

    std::filesystem::create_directories(dir / "lt");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(lftest::StartLibtorrent(&leecher, dir / "release/torrents/303.torrent", dir / "lt",
                                        "127.0.0.3", lftest::FreeTcpPort(), false, dir / "lt.log",
                                        90));
    EXPECT_EQ(lftest::WaitExit(&leecher, 120s), 0) << lftest::ReadFile(dir / "lt.log");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(lftest::SameFile(File(2), dir / (std::string("lt/") + kReleaseFileNames[2])));
    EXPECT_GE(seconds, 0.6 * kBig / (kLimitKiB * 1024.0)) << lftest::ReadFile(dir / "lt.log");

    seeder.Signal(SIGTERM);
    seeder.Wait();
    const std::string log = lftest::ReadFile(dir / "seed.log");
    const size_t at = log.rfind("Bytes uploaded this time: ");
    ASSERT_NE(at, std::string::npos) << log;
    const long long sent = std::atoll(log.c_str() + at + 26);
    EXPECT_GE(sent, static_cast<long long>(kBig));
    EXPECT_LT(sent, static_cast<long long>(2 * kBig));
}

TEST_F(SeedModeTest, GoodFolderIsServedUntilStopped) {
    lftest::ChildProcess p;
    ASSERT_TRUE(p.Start(Command(), dir / "seed.log"));
    ASSERT_TRUE(Serving(dir / "seed.log"));
    std::string log = lftest::ReadFile(dir / "seed.log");
    for (const char* name : kReleaseFileNames) EXPECT_NE(log.find(name), std::string::npos);
    // A second seeder on the same folder is refused while the first runs.
    {
        lftest::ChildProcess second;
        ASSERT_TRUE(second.Start(Command(), dir / "second.log"));
        const int status = second.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64)
            << lftest::ReadFile(dir / "second.log");
    }
    p.Signal(SIGTERM);
    const int status = p.Wait();
    log = lftest::ReadFile(dir / "seed.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("Bytes uploaded this time: 0"), std::string::npos) << log;
    // The files are served as they are: nothing written to them.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(lftest::ReadFile(File(i)), lftest::PseudoRandomBytes(20000 + 1000 * i, 500 + i));
    }
}

}  // namespace
