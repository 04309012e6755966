// The FTP source driven pass by pass through a fake host (no work thread):
// how the data stream of one transfer meets the queued blocks when some
// blocks are already present, and what it reports to its task. The scripted
// server logs every "rest".
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/sources/FtpPeer.h"
#include "engine/sources/PeerId.h"
#include "engine/store/TPieces.h"
#include "tests/ftp/FtpServers.h"
#include "tests/sources/FakeHost.h"
#include "tests/support/TestDirs.h"

using namespace lf;

namespace {

constexpr int64_t kContent = 1024 * 1024;  // one range of 4 pieces

class Earlier : public IPieceSource {
public:
    int SourceKind() const override { return kSourceHttp; }
    void ChargePiece(bool) override {}
};

struct Outcome {
    bool complete = false;
    std::string log;  // the server's commands
    std::string files;
    bool sameBytes = false;  // the target holds the served bytes
    int64_t payload = 0;     // counted for the task
};

// Blocks [first, end) of piece 0 are present before the FTP source starts.
Outcome DownloadWithBlocksPresent(int32_t first, int32_t end) {
    lftest::TempDir dir;
    const std::string content = lftest::PseudoRandomBytes(kContent, 37);
    lftest::WriteFile(dir / "served.bin", content);
    ftptest::FakeFtp server;
    EXPECT_TRUE(server.Start(dir / "served.bin", "good"));
    Outcome out;
    {
        lftest::Run("mkdir -p '" + dir / "out" + "'");
        sourcetest::FakeHost task(dir / "out");
        EXPECT_TRUE(task.MakePieces(kContent));
        Earlier earlier;
        for (int32_t b = first; b < end; ++b) {
            task.Pieces()->StoreBlock(0, b * kBlockSize, content.data() + b * kBlockSize,
                                      kBlockSize, &earlier);
        }
        TPeerId* source = task.AddSource(server.Url("/served.bin"));
        auto* peer = new TFtpPeer(&task);
        EXPECT_TRUE(peer->Connect(source));
        task.Drive(peer, 30);
        out.complete = task.IsDownloadComplete();
        out.payload = task.payload;
        peer->Reset();
        peer->Release();
        task.Pieces()->CloseFiles(true, true);
    }
    out.log = server.CommandLog();
    out.files = lftest::Capture("ls '" + dir / "out" + "'");
    const std::string written = lftest::ReadFile(dir / "out/content.bin");
    out.sameBytes = written == content;
    return out;
}

// The next wanted block 80 KiB ahead of the stream: the bytes in between
// are read and dropped, one transfer carries everything. 96 KiB ahead: the
// transfer ends and a new one restarts at the wanted block (11 x 16384).
TEST(FtpPeerTest, SkipOrRestartAtTheGap) {
    struct Case {
        const char* name;
        int32_t first, end;  // blocks present
        std::vector<std::string> rests;
    } cases[] = {
        {"nothing present", 0, 0, {"rest 0"}},
        {"80 KiB present", 5, 10, {"rest 0"}},
        {"96 KiB present", 5, 11, {"rest 0", "rest 180224"}},
        {"start present", 0, 3, {"rest 49152"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = DownloadWithBlocksPresent(c.first, c.end);
        EXPECT_TRUE(o.complete);
        EXPECT_TRUE(o.sameBytes) << o.files;
        EXPECT_EQ(o.payload, kContent - (c.end - c.first) * kBlockSize);
        std::vector<std::string> rests;
        std::istringstream in(o.log);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("rest ", 0) == 0) rests.push_back(line);
        EXPECT_EQ(rests, c.rests) << o.log;
    }
}

}  // namespace

// A whole document (no piece map): the body is the file; a data stream that
// ends before the reported size fails instead of passing a short body on.
TEST(FtpPeerTest, WholeDocument) {
    lftest::TempDir dir;
    const std::string content = lftest::PseudoRandomBytes(700 * 1000 + 11, 41);
    lftest::WriteFile(dir / "doc.torrent", content);
    struct Case {
        const char* mode;
        bool done;
    } cases[] = {{"good", true}, {"cut-data", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ftptest::FakeFtp server;
        ASSERT_TRUE(server.Start(dir / "doc.torrent", c.mode));
        sourcetest::FakeHost task(dir.Path());
        TPeerId* source = task.AddSource(server.Url("/doc.torrent"));
        source->details->wholeDocument = true;
        auto* peer = new TFtpPeer(&task);
        EXPECT_TRUE(peer->Connect(source));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit && peer->RunCycle())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(source->details->done, c.done);
        if (c.done) {
            EXPECT_TRUE(source->details->body == content);
            EXPECT_EQ(peer->m_phase, TPeerObject::kPhaseFinished);
        } else {
            EXPECT_LT(source->details->body.size(), content.size());
        }
        peer->Reset();
        peer->Release();
    }
}

// An address whose decoded user, password or path holds a line break would
// smuggle a command of its own into the control connection: it is refused
// before anything is sent, and the source is given up.
TEST(FtpPeerTest, LineBreakInAddressIsRefused) {
    lftest::TempDir dir;
    const char* addresses[] = {
        "ftp://127.0.0.1:2121/a.bin%0d%0adele%20b.bin",
        "ftp://u%0d%0adele%20b:p@127.0.0.1:2121/a.bin",
        "ftp://u:p%0aquit@127.0.0.1:2121/a.bin",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        sourcetest::FakeHost task(dir.Path());
        TPeerId* source = task.AddSource(address);
        ASSERT_NE(source, nullptr);
        auto* peer = new TFtpPeer(&task);
        EXPECT_FALSE(peer->Connect(source));
        EXPECT_TRUE(source->givenUp);
        peer->Reset();
        peer->Release();
    }
}
