// faults_test.cpp: one whole session (start, receive, keys, upload, setup, save, disconnect,
// reconnect, close) run again and again with one fault in it: each failable platform call
// of each step failing once, the port's own transfers failing, the device vanishing.
#include "fixture.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

enum Step {
    kStart,
    kReceive,
    kKeys,
    kSelect,
    kUpload,
    kSetup,
    kAbout,
    kSave,
    kDisconnect,
    kReconnect,
    kClose,
    kSteps
};
constexpr const char* kStepNames[kSteps] = {"start",      "receive",   "keys",  "select",
                                            "upload",     "setup",     "about", "save",
                                            "disconnect", "reconnect", "close"};

constexpr int kGrayed = MF_GRAYED | MF_DISABLED;
constexpr int kEnabled = MF_ENABLED;
constexpr int kRecordHandles = 3; // the record's two overlapped events and the upload's event
constexpr int kStallMs = 250;     // an upload with no line going out for this long has stopped
constexpr int kShowMs = 2000;     // what received text may take to reach the screen
constexpr int kSettleMs = 1000;   // what the receive thread may take to get back to its wait
constexpr int kAnswerMs = 2;      // the board's thinking time before it answers a line
constexpr DWORD kGoneError = 22;  // ERROR_BAD_COMMAND: what Windows answers for a removed port
constexpr int kGonePlans = 400;   // more failing transfers than a session makes
constexpr int kCleanRuns = 5;     // clean sessions measured before the faults
constexpr int kTries = 8;         // sessions run for a fault until it strikes
constexpr char kSourceFile[] = "prog.txt";
constexpr char kSource[] = "one\r\n{ kkk\r\ntwo\r\nthree\r\n"; // the kkk pause asks "Continue?"
const std::vector<std::string> kSourceLines = {"one\r", "two\r", "three\r"};
constexpr char kSettingsFile[] = "VELKA.SET";
constexpr char kConnectFailed[] = "Connection failed.";
constexpr char kReadError[] = "File Read Error!";
// Boxes a clean session shows too; every other box reports a failure.
const std::vector<std::string> kRoutineBoxes = {"Continue?", "exit   Velka?"};

// The microcontroller on the port: answers each line ending in CR with the line and " ok",
// a moment later from a thread of its own, so that the program is waiting when it comes.
// It also plays the user who gives up on an upload that stopped moving and presses Escape.
class Board {
  public:
    explicit Board(std::shared_ptr<standin::Device> dev)
        : m_dev(std::move(dev)), m_answerer([this] { Answer(); }) {
        m_dev->OnWrite([this](const std::string& bytes) { Take(bytes); });
    }
    ~Board() {
        m_dev->OnWrite(nullptr);
        EndWatch();
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_fQuit = true;
        }
        m_cv.notify_all();
        m_answerer.join();
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_lines;
    }
    // What came since the last CR: keys whose CR was lost open the next line.
    std::string Unfinished() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_pending;
    }
    // Every line has had its answer.
    bool Idle() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_answers.empty() && !m_fAnswering;
    }
    // Presses Escape on the window each time no write has reached the board for kStallMs.
    void WatchStall(HWND hWnd) {
        m_fWatching = true;
        m_nEscapes = 0;
        m_watcher = std::thread([this, hWnd] {
            std::unique_lock<std::mutex> lock(m_mu);
            int nSeen = m_nWrites;
            while (m_fWatching) {
                if (m_cv.wait_for(lock, std::chrono::milliseconds(kStallMs),
                                  [&] { return !m_fWatching || m_nWrites != nSeen; })) {
                    nSeen = m_nWrites;
                    continue;
                }
                ++m_nEscapes;
                lock.unlock();
                standin::PostKey(hWnd, VK_ESCAPE);
                lock.lock();
            }
        });
    }
    // Stops watching; how often Escape was pressed.
    int EndWatch() {
        if (!m_watcher.joinable()) return 0;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_fWatching = false;
        }
        m_cv.notify_all();
        m_watcher.join();
        return m_nEscapes;
    }

  private:
    void Take(const std::string& bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            ++m_nWrites;
            m_pending += bytes;
            for (size_t at; (at = m_pending.find('\r')) != std::string::npos;) {
                m_lines.push_back(m_pending.substr(0, at + 1));
                m_answers.push_back(m_pending.substr(0, at) + " ok\r");
                m_pending.erase(0, at + 1);
            }
        }
        m_cv.notify_all();
    }

    void Answer() {
        std::unique_lock<std::mutex> lock(m_mu);
        for (;;) {
            m_cv.wait(lock, [&] { return m_fQuit || !m_answers.empty(); });
            if (m_fQuit) return;
            const std::string answer = m_answers.front();
            m_answers.pop_front();
            m_fAnswering = true;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerMs));
            m_dev->Receive(answer);
            lock.lock();
            m_fAnswering = false;
        }
    }

    std::shared_ptr<standin::Device> m_dev;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::string m_pending;
    std::vector<std::string> m_lines;
    std::deque<std::string> m_answers;
    bool m_fAnswering = false;
    bool m_fQuit = false;
    int m_nWrites = 0;
    bool m_fWatching = false;
    int m_nEscapes = 0;
    std::thread m_watcher;
    std::thread m_answerer; // last: it starts once everything it uses is in place
};

// The one fault of a session.
struct Fault {
    enum Kind { kNone, kApi, kRead, kWrite, kWait, kGone } kind = kNone;
    std::string function; // kApi: its Win32 name
    int nSkip = 0;        // kApi: its calls in `step` that succeed before the one that fails
    standin::IoPlan plan; // kRead, kWrite, kWait: how the first such transfer of `step` goes
    Step step = kStart;   // where the fault strikes, or for kGone begins

    std::string Name() const {
        static const char* const kModes[] = {"Immediate", "Pending", "PendingFail", "Fail"};
        static const char* const kOps[] = {"", "", "read", "write", "wait"};
        switch (kind) {
        case kNone: return "no fault";
        case kApi: return function + " #" + std::to_string(nSkip) + " in " + kStepNames[step];
        case kGone: return std::string("device gone from ") + kStepNames[step];
        default:
            return std::string(kOps[kind]) + " " + kModes[static_cast<int>(plan.mode)] + " in " +
                   kStepNames[step];
        }
    }
};

// What a clean session did, step by step, to derive the faults from.
struct Profile {
    std::array<std::map<std::string, int>, kSteps> calls;  // failable calls
    std::array<size_t, kSteps> reads{}, writes{}, waits{}; // the device's transfers
};

enum class Family { kApi, kRead, kWrite, kWait, kGone };
struct Shard {
    Family family;
    int n, of; // this shard runs the faults of its family whose ShardOf() is n
};

class SessionTest : public VelkaTest {
  protected:
    void TearDown() override {
        m_board.reset();
        VelkaTest::TearDown();
    }

    // ---- The session ------------------------------------------------------------------
    // Runs start to close with `fault` in force and checks every step; then, with the
    // fault gone, that the program starts, connects, receives, sends and uploads again.
    // Whether the fault struck in its step: a call that races with the receive thread (the
    // wait for its end, say) is not made every time.
    bool RunSession(const Fault& fault, Profile* pProfile = nullptr) {
        m_fault = fault;
        m_pProfile = pProfile;
        m_before.fill(0), m_after.fill(0), m_planMet.fill(false);
        m_nFailAt = INT_MAX;
        m_fMet = fault.kind == Fault::kNone || fault.kind == Fault::kGone;
        m_fGone = m_fSaveBroken = false;
        m_nLeaked = 0;
        standin::SetRecording(false);
        Attach();
        WriteFile(kSourceFile, kSource);

        StepStart();
        if (Alive()) {
            StepReceive();
            StepKeys();
            StepSelect();
            StepUpload();
            StepSetup();
            StepAbout();
            StepSave();
            StepDisconnect();
            StepReconnect();
            StepClose();
        }
        const bool fMet = m_fMet;
        Recover();
        return fMet;
    }

    void StepStart() {
        Begin(kStart);
        HWND hWnd = nullptr;
        if (InitApplication(m_hInst)) hWnd = InitInstance(m_hInst, SW_SHOWNORMAL); // as WinMain
        m_hWnd = hWnd;
        hTTYWnd = hWnd;
        End(kStart);
        if (!hWnd) {
            EXPECT_TRUE(Hit(kStart)) << "the program did not start";
            ExpectNothingLeft();
            return;
        }
        CheckConnect(kStart, m_fGone);
    }

    void StepReceive() {
        Begin(kReceive);
        const bool fExpected = Connected() && Info()->dwThreadID != 0 && !m_fGone;
        if (fExpected) {
            ClearScreen();
            m_dev->Receive("hello\r");
            WaitShown("hello");
            m_dev->Receive("world\r");
            WaitShown("hello|world");
        }
        End(kReceive);
        if (fExpected) ExpectShown("hello|world", kReceive);
    }

    void StepKeys() {
        Begin(kKeys);
        const bool fConnected = Connected();
        const size_t nSent = m_dev->Sent().size();
        ClearScreen();
        for (char c : {'k', '1', '\r'})
            SendMessageA(m_hWnd, WM_CHAR, static_cast<BYTE>(c), 0);
        End(kKeys);
        const std::string sent = m_dev->Sent().substr(nSent);
        if (!fConnected) {
            EXPECT_EQ(sent, "") << "keys went out while disconnected";
        } else if (sent != "k1\r") {
            EXPECT_TRUE(Shows("<COM Error>")) << "keys were lost without a word: " << sent;
        }
    }

    void StepSelect() {
        Begin(kSelect);
        const std::string path = Path(kSourceFile);
        standin::OnGetOpenFileName([&](OPENFILENAMEA* ofn) {
            std::snprintf(ofn->lpstrFile, ofn->nMaxFile, "%s", path.c_str());
            std::snprintf(ofn->lpstrFileTitle, ofn->nMaxFileTitle, "%s", kSourceFile);
            return TRUE;
        });
        SendMessageA(m_hWnd, WM_COMMAND, IDM_SELECTSOURCE, 0);
        standin::OnGetOpenFileName(nullptr);
        End(kSelect);
        EXPECT_EQ(std::string(gszSourceName), path);
    }

    void StepUpload() {
        Begin(kUpload);
        const bool fConnected = Connected();
        const size_t nLines = m_board->Lines().size();
        std::vector<std::string> expected = kSourceLines;
        expected[0] = m_board->Unfinished() + expected[0];
        ClearScreen();
        const int nEscapes = RunUpload(IDM_UPLOADVISIBLE);
        End(kUpload);

        const auto all = m_board->Lines();
        const std::vector<std::string> lines(all.begin() + nLines, all.end());
        // The board's answer to a line is the line and " ok".
        auto answer = [](const std::string& line) {
            return line.substr(0, line.size() - 1) + " ok";
        };
        const std::string text = ScreenAfterUpload();
        const bool fReady = text.find("| Ready|") != std::string::npos ||
                            text.find("^ Ready|") != std::string::npos;
        EXPECT_EQ(ghSourceFile, nullptr);
        EXPECT_FALSE(gfUploading);
        EXPECT_FALSE(gfUploadRunning);
        if (!fConnected) {
            EXPECT_TRUE(Boxed("Connect before Upload!"));
            EXPECT_TRUE(lines.empty());
            EXPECT_FALSE(fReady);
            return;
        }
        EXPECT_EQ(nEscapes, 0) << "the upload stood still until Escape: " << Screen();
        if (fReady) {
            for (size_t i = 0; i + 1 < lines.size(); ++i)
                EXPECT_EQ(text.find(answer(lines[i])), std::string::npos)
                    << "an accepted line's answer shows: " << text;
        }
        if (fReady) {
            EXPECT_EQ(lines, expected) << "Ready, but not every line went out";
        }
        if (!fReady) {
            EXPECT_TRUE(Shows("Upload cancelled in line") || Shows("Source Error in line") ||
                        ErrorBoxed())
                << "the upload ended without a report: " << Screen();
            EXPECT_TRUE(Hit(kUpload)) << "the upload failed without a fault: " << Screen();
        }
    }

    void StepSetup() {
        Begin(kSetup);
        const bool fConnected = Connected();
        bool fRan = false;
        standin::OnDialog(IDD_SETUP, [&](HWND hDlg) {
            fRan = true;
            standin::SelectComboItem(hDlg, IDC_BAUD, 3); // 57.6k
            standin::ClickButton(hDlg, IDC_FONT);
            standin::ClickButton(hDlg, IDOK);
        });
        standin::OnChooseFont([](CHOOSEFONTA* cf) {
            cf->lpLogFont->lfHeight = 18;
            cf->rgbColors = RGB(0, 0, 128);
            return TRUE;
        });
        SendMessageA(m_hWnd, WM_COMMAND, IDM_SETTINGS, 0);
        standin::OnChooseFont(nullptr);
        End(kSetup);
        if (!fRan) {
            EXPECT_TRUE(Hit(kSetup)) << "the Setup dialog did not open";
            return;
        }
        EXPECT_EQ(Info()->dwBaudRate, 57600u);
        EXPECT_EQ(Info()->lfTTYFont.lfHeight, 18);
        if (fConnected) {
            EXPECT_TRUE(m_dev->State().BaudRate == 57600 || Boxed("Disconnect before Change!"))
                << "the port kept its old rate without a word";
        }
        if (!Hit(kSetup)) {
            EXPECT_FALSE(ErrorBoxed());
        }
    }

    void StepAbout() {
        Begin(kAbout);
        bool fRan = false;
        standin::OnDialog(IDD_ABOUT, [&](HWND hDlg) {
            fRan = true;
            standin::ClickButton(hDlg, IDOK);
        });
        SendMessageA(m_hWnd, WM_COMMAND, IDM_ABOUT, 0);
        End(kAbout);
        EXPECT_TRUE(fRan || Hit(kAbout)) << "the help box did not open";
    }

    void StepSave() {
        Begin(kSave);
        SendMessageA(m_hWnd, WM_COMMAND, IDM_SAVESETUP, 0);
        End(kSave);
        if (ReadFile(kSettingsFile) != SettingsImage()) {
            m_fSaveBroken = true;
            EXPECT_TRUE(ErrorBoxed()) << "the settings were not saved and nobody said so";
        }
    }

    void StepDisconnect() {
        Begin(kDisconnect);
        const bool fConnected = Connected();
        const bool fOffered = standin::MenuState(m_hWnd, IDM_DISCONNECT) == kEnabled;
        EXPECT_EQ(fOffered, fConnected) << "the menu does not tell the connection's state";
        if (fOffered) SendMessageA(m_hWnd, WM_COMMAND, IDM_DISCONNECT, 0);
        End(kDisconnect);
        EXPECT_FALSE(Info()->fConnected);
        EXPECT_EQ(Info()->dwThreadID, 0u);
        EXPECT_EQ(standin::MenuState(m_hWnd, IDM_CONNECT), kEnabled);
        EXPECT_EQ(standin::MenuState(m_hWnd, IDM_DISCONNECT), kGrayed);
        EXPECT_EQ(ThreadsLeft(), 0);
        EXPECT_FALSE(standin::Caret().fExists);
        EXPECT_EQ(standin::OpenHandles(), kRecordHandles + Leaks());
        if (!Leaks()) {
            EXPECT_FALSE(m_dev->IsOpen());
        }
    }

    void StepReconnect() {
        Begin(kReconnect);
        // A handle whose close failed may still hold the port, which is then not to be had.
        const bool fHeld = m_dev->IsOpen();
        if (standin::MenuState(m_hWnd, IDM_CONNECT) == kEnabled)
            SendMessageA(m_hWnd, WM_COMMAND, IDM_CONNECT, 0);
        Settle();
        const bool fListening = Connected() && Info()->dwThreadID != 0 && !m_fGone;
        if (fListening) {
            ClearScreen();
            m_dev->Receive("again\r");
            WaitShown("again");
        }
        End(kReconnect);
        CheckConnect(kReconnect, fHeld || m_fGone);
        if (fListening) ExpectShown("again", kReconnect);
    }

    void StepClose() {
        Begin(kClose);
        SendMessageA(m_hWnd, WM_CLOSE, 0, 0);
        End(kClose);
        EXPECT_TRUE(Boxed("exit   Velka?") || Hit(kClose)) << "the program did not ask";
        if (Alive()) {
            EXPECT_TRUE(Hit(kClose)) << "the window stayed although the exit was confirmed";
            return;
        }
        DropQuit();
        ExpectNothingLeft();
    }

    // With the fault gone: the program starts (if it has to), connects again through the
    // menu, receives, sends a key, uploads, and closes leaving nothing behind.
    void Recover() {
        SCOPED_TRACE("once the fault is gone");
        if (m_fault.kind == Fault::kApi) standin::FailNext(m_fault.function, ERROR_SUCCESS, 0);
        m_nLeaked = Leaks();
        m_fault = Fault{};
        // A port held by a leaked handle, or one that went away, is plugged in afresh.
        if (m_fGone || (m_dev->IsOpen() && !Connected())) {
            m_board.reset();
            Attach();
            m_fGone = false;
        }
        // A settings file that a failed save left behind is kSilentSave's own damage; the
        // program is to come back from everything else.
        if (m_fSaveBroken) std::filesystem::remove(Path(kSettingsFile));
        m_fSaveBroken = false;
        if (!Alive()) {
            InitApplication(m_hInst); // may be registered already: the class stays with us
            m_hWnd = InitInstance(m_hInst, SW_SHOWNORMAL);
            hTTYWnd = m_hWnd;
            ASSERT_NE(m_hWnd, nullptr);
            Settle();
            EXPECT_TRUE(Info()->fConnected);
        }
        if (Connected()) {
            SendMessageA(m_hWnd, WM_COMMAND, IDM_DISCONNECT, 0);
            EXPECT_FALSE(Info()->fConnected);
        }
        const size_t nBoxes = standin::MessageBoxes().size();
        SendMessageA(m_hWnd, WM_COMMAND, IDM_CONNECT, 0);
        Settle();
        EXPECT_EQ(standin::MessageBoxes().size(), nBoxes);
        ASSERT_TRUE(Info()->fConnected);
        EXPECT_NE(Info()->dwThreadID, 0u);
        EXPECT_EQ(standin::MenuState(m_hWnd, IDM_CONNECT), kGrayed);

        ClearScreen();
        m_dev->Receive("back\r");
        EXPECT_TRUE(WaitShown("back")) << Screen();
        const size_t nSent = m_dev->Sent().size();
        SendMessageA(m_hWnd, WM_CHAR, 'z', 0);
        SendMessageA(m_hWnd, WM_CHAR, '\r', 0);
        EXPECT_EQ(m_dev->Sent().substr(nSent), "z\r");
        Settle();

        WriteFile(kSourceFile, "last\r\n");
        ClearScreen();
        EXPECT_EQ(RunUpload(IDM_UPLOADFAST), 0) << "the upload stood still";
        EXPECT_NE(ScreenAfterUpload().find("^Loading . Ready|"), std::string::npos) << Screen();

        SendMessageA(m_hWnd, WM_CLOSE, 0, 0);
        EXPECT_FALSE(Alive());
        DropQuit();
        ExpectNothingLeft();
    }

    // ---- Step bookkeeping -------------------------------------------------------------
    void Begin(Step s) {
        m_nBoxes = standin::MessageBoxes().size();
        if (m_fault.step == s) Arm();
        if (m_fault.kind == Fault::kApi) m_before[s] = standin::Calls(m_fault.function);
        if (m_pProfile) {
            m_callsAtBegin = standin::CallCounts();
            m_nReads = m_dev->ReadSizes().size();
            m_nWrites = m_dev->Writes().size();
            m_nWaits = standin::Calls("WaitCommEvent");
        }
    }

    void End(Step s) {
        Settle();
        if (m_fault.kind == Fault::kApi) m_after[s] = standin::Calls(m_fault.function);
        const bool fPlanned = m_fault.kind == Fault::kRead || m_fault.kind == Fault::kWrite ||
                              m_fault.kind == Fault::kWait;
        if (fPlanned && m_fault.step == s) m_planMet[s] = m_dev->PlansLeft() == 0;
        if ((fPlanned || m_fault.kind == Fault::kApi) && m_fault.step == s) m_fMet = Hit(s);
        if (m_pProfile) {
            for (const auto& [name, n] : standin::CallCounts()) {
                const auto it = m_callsAtBegin.find(name);
                const int nCalls = n - (it == m_callsAtBegin.end() ? 0 : it->second);
                if (nCalls > 0) m_pProfile->calls[s][name] = nCalls;
            }
            m_pProfile->reads[s] = m_dev->ReadSizes().size() - m_nReads;
            m_pProfile->writes[s] = m_dev->Writes().size() - m_nWrites;
            m_pProfile->waits[s] = standin::Calls("WaitCommEvent") - m_nWaits;
        }
    }

    // Puts the fault in place as its step begins.
    void Arm() {
        switch (m_fault.kind) {
        case Fault::kApi:
            m_nFailAt = standin::Calls(m_fault.function) + m_fault.nSkip;
            standin::FailNext(m_fault.function, ERROR_GEN_FAILURE, 1, m_fault.nSkip);
            break;
        case Fault::kRead: m_dev->PlanRead(m_fault.plan); break;
        case Fault::kWrite: m_dev->PlanWrite(m_fault.plan); break;
        case Fault::kWait: m_dev->PlanWait(m_fault.plan); break;
        case Fault::kGone:
            // Unplugged: it cannot be opened, and everything on a handle still open fails.
            m_dev->SetPresent(false);
            for (int i = 0; i < kGonePlans; ++i) {
                m_dev->PlanRead({standin::IoMode::Fail, kGoneError});
                m_dev->PlanWrite({standin::IoMode::Fail, kGoneError});
                m_dev->PlanWait({standin::IoMode::Fail, kGoneError});
            }
            m_fGone = true;
            break;
        default: break;
        }
    }

    // Whether the fault struck during step s.
    bool Hit(Step s) const {
        switch (m_fault.kind) {
        case Fault::kNone: return false;
        case Fault::kApi: return m_before[s] <= m_nFailAt && m_nFailAt < m_after[s];
        case Fault::kGone: return m_fGone && s >= m_fault.step;
        default: return m_fault.step == s && m_planMet[s];
        }
    }

    // ---- Checks -------------------------------------------------------------------------
    // After a connect attempt: connected, with the menu, port and thread to show for it; or
    // not connected for a reason, saying so, with the menu as before and nothing left open.
    void CheckConnect(Step s, bool fUnavailable) {
        EXPECT_NE(standin::CurrentCursor(), standin::WaitCursor());
        // A receive thread that could not start tells the window by a posted message.
        if (Info()->fConnected && Info()->dwThreadID == 0)
            standin::Pump([&] { return !Info()->fConnected; }, kShowMs);
        if (Info()->fConnected) {
            EXPECT_EQ(standin::MenuState(m_hWnd, IDM_CONNECT), kGrayed);
            EXPECT_EQ(standin::MenuState(m_hWnd, IDM_DISCONNECT), kEnabled);
            EXPECT_TRUE(m_dev->IsOpen());
            EXPECT_NE(Info()->dwThreadID, 0u) << "connected, but the receive thread has ended";
            return;
        }
        EXPECT_TRUE(Hit(s) || fUnavailable) << "the connection failed without a fault";
        EXPECT_TRUE(Boxed(kConnectFailed));
        EXPECT_EQ(standin::MenuState(m_hWnd, IDM_CONNECT), kEnabled);
        EXPECT_EQ(standin::MenuState(m_hWnd, IDM_DISCONNECT), kGrayed);
        EXPECT_EQ(ThreadsLeft(), 0);
        EXPECT_EQ(standin::OpenHandles(), kRecordHandles + Leaks());
        EXPECT_FALSE(standin::Caret().fExists);
        if (!fUnavailable) {
            EXPECT_FALSE(m_dev->IsOpen());
        }
    }

    // Received text reaches the screen.
    void ExpectShown(const std::string& text, Step) {
        EXPECT_TRUE(Shows(text)) << "received text did not show: " << Screen();
    }

    // Handles the fault left open: the one a failed CloseHandle could not close.
    int Leaks() const {
        return m_fault.kind == Fault::kApi && m_fault.function == "CloseHandle" &&
                       standin::Calls("CloseHandle") > m_nFailAt
                   ? 1
                   : m_nLeaked;
    }

    void ExpectNothingLeft() {
        EXPECT_EQ(ThreadsLeft(), 0);
        EXPECT_EQ(standin::OpenHandles(), Leaks());
        EXPECT_EQ(standin::LiveLocals(), 0);
        EXPECT_EQ(standin::LiveFonts(), 0);
        if (!Leaks()) {
            EXPECT_FALSE(m_dev->IsOpen());
        }
    }

    // ---- Helpers ------------------------------------------------------------------------
    // A fresh COM1 with the board on it.
    void Attach() {
        m_board.reset();
        m_dev = standin::AddDevice("COM1");
        m_board = std::make_unique<Board>(m_dev);
    }

    // Threads still running. The receive thread's last act on the record is to clear its
    // id, and CloseConnection goes on from there while the thread returns: it is given a
    // moment to finish, a thread that never ends is not.
    static int ThreadsLeft() {
        standin::Pump([] { return standin::LiveThreads() == 0; }, kSettleMs);
        return standin::LiveThreads();
    }

    bool Alive() const { return m_hWnd && standin::IsWindow(m_hWnd); }
    bool Connected() const { return Alive() && Info()->fConnected; }

    // Until the board has answered and the receive thread is back in its event wait, or
    // there is none to wait for.
    void Settle() {
        if (!Alive()) return;
        TTYInfo* p = Info();
        standin::Pump(
            [&] {
                return m_board->Idle() &&
                       (!p->fConnected || p->dwThreadID == 0 || m_fGone || m_dev->WaitPending());
            },
            kSettleMs);
    }

    // Until the text shows; or the receive thread waits for an event with bytes still queued,
    // which no event will announce, or has ended. Whether it shows.
    bool WaitShown(const std::string& text) {
        TTYInfo* p = Info();
        standin::Pump(
            [&] {
                return Shows(text) || p->dwThreadID == 0 ||
                       (m_dev->WaitPending() && m_dev->InQueue() > 0);
            },
            kShowMs);
        return Shows(text);
    }

    // The upload command on the source file; how often the user had to press Escape.
    int RunUpload(WORD wCommand) {
        lstrcpynA(gszSourceName, Path(kSourceFile).c_str(), kPathSize);
        m_board->WatchStall(m_hWnd);
        SendMessageA(m_hWnd, WM_COMMAND, wCommand, 0);
        const int nEscapes = m_board->EndWatch();
        // An Escape pressed just as the upload ended is not for what comes next.
        MSG msg;
        while (PeekMessageA(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
        }
        return nEscapes;
    }

    // The screen's rows without trailing blanks, each followed by '|', after a leading '^'.
    std::string Screen() const {
        std::string all = "^";
        for (int r = 0; r < MAXROWS; ++r) {
            std::string row = Row(r);
            all += row.erase(row.find_last_not_of(' ') + 1) + "|";
        }
        return all;
    }
    bool Shows(const std::string& text) const { return Screen().find(text) != std::string::npos; }
    // The screen once an upload is done and the receive thread has settled.
    std::string ScreenAfterUpload() {
        Settle();
        return Screen();
    }
    void ClearScreen() {
        TTYInfo* p = Info();
        ScreenLock lock(p);
        std::fill(std::begin(p->abScreen), std::end(p->abScreen), ' ');
        p->nRow = p->nColumn = 0;
    }

    // Boxes since the step began.
    bool Boxed(const std::string& text) const {
        const auto boxes = BoxTexts();
        return std::find(boxes.begin() + m_nBoxes, boxes.end(), text) != boxes.end();
    }
    bool ErrorBoxed() const {
        const auto boxes = BoxTexts();
        return std::any_of(boxes.begin() + m_nBoxes, boxes.end(), [](const std::string& t) {
            return std::find(kRoutineBoxes.begin(), kRoutineBoxes.end(), t) == kRoutineBoxes.end();
        });
    }

    // The settings file as the record's present values make it.
    std::string SettingsImage() const {
        TTYInfo* p = Info();
        ScreenLock lock(p);
        std::string s;
        s += static_cast<char>(p->bPort);
        s += static_cast<char>(p->dwBaudRate / 2400);
        s += static_cast<char>(p->fNewLine);
        s += static_cast<char>(p->fAutoWrap);
        s += '\0';
        s += static_cast<char>(p->fLocalEcho);
        s += static_cast<char>(p->fHexPrint);
        s += static_cast<char>(p->lfTTYFont.lfHeight);
        s += p->lfTTYFont.lfFaceName;
        s += '\0';
        return s;
    }

    static void DropQuit() {
        MSG msg;
        PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }

    Fault m_fault;
    Profile* m_pProfile = nullptr;
    std::shared_ptr<standin::Device> m_dev;
    std::unique_ptr<Board> m_board;
    std::array<int, kSteps> m_before{}, m_after{}; // Calls() of the fault's function
    int m_nFailAt = INT_MAX;                       // the Calls() index of the call that fails
    std::array<bool, kSteps> m_planMet{};
    std::map<std::string, int> m_callsAtBegin;
    size_t m_nBoxes = 0;
    size_t m_nReads = 0, m_nWrites = 0;
    int m_nWaits = 0;
    bool m_fMet = false;        // the fault has struck in its step
    bool m_fGone = false;       // the device has been unplugged
    bool m_fSaveBroken = false; // the settings file is not what the record holds
    int m_nLeaked = 0;          // handles the fault left open, once it is gone
};

// What every clean session reaches. The receive thread's calls may vary a little with timing
// (bytes that come while it drains need no new wait); the spread seen is kept off the end,
// so that each position chosen is met by the session that has the fault.
Profile Steady(const std::vector<Profile>& runs) {
    Profile steady = runs.front();
    for (int s = 0; s < kSteps; ++s) {
        for (auto& [name, n] : steady.calls[s]) {
            int nMin = n, nMax = n;
            for (const auto& r : runs) {
                const auto it = r.calls[s].find(name);
                const int m = it == r.calls[s].end() ? 0 : it->second;
                nMin = std::min(nMin, m), nMax = std::max(nMax, m);
            }
            n = nMin - (nMax - nMin);
        }
        std::erase_if(steady.calls[s], [](const auto& c) { return c.second <= 0; });
        for (const auto& r : runs) {
            steady.reads[s] = std::min(steady.reads[s], r.reads[s]);
            steady.writes[s] = std::min(steady.writes[s], r.writes[s]);
            steady.waits[s] = std::min(steady.waits[s], r.waits[s]);
        }
    }
    return steady;
}

// Which of its n calls in a step a function is made to fail: each of up to three; else the
// first, the second, the one halfway and the last.
std::vector<int> Positions(int n) {
    std::vector<int> v;
    if (n <= 3) {
        for (int i = 0; i < n; ++i)
            v.push_back(i);
        return v;
    }
    v = {0, 1, n / 2, n - 1};
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::vector<Fault> FaultsOf(Family family, const Profile& profile) {
    using standin::IoMode;
    std::vector<Fault> faults;
    auto planned = [&](Fault::Kind kind, const std::array<size_t, kSteps>& counts,
                       std::initializer_list<standin::IoPlan> plans) {
        for (int s = 0; s < kSteps; ++s) {
            if (counts[s] == 0) continue;
            for (const auto& plan : plans) {
                Fault f;
                f.kind = kind, f.plan = plan, f.step = static_cast<Step>(s);
                faults.push_back(f);
            }
        }
    };
    switch (family) {
    case Family::kApi:
        for (int s = 0; s < kSteps; ++s) {
            for (const auto& [name, n] : profile.calls[s]) {
                for (int nSkip : Positions(n)) {
                    Fault f;
                    f.kind = Fault::kApi, f.function = name, f.nSkip = nSkip;
                    f.step = static_cast<Step>(s);
                    faults.push_back(f);
                }
            }
        }
        break;
    case Family::kRead:
        planned(Fault::kRead, profile.reads,
                {{IoMode::Fail}, {IoMode::PendingFail}, {IoMode::Pending, 0, 0, true}});
        break;
    case Family::kWrite:
        planned(Fault::kWrite, profile.writes,
                {{IoMode::Fail}, {IoMode::PendingFail}, {IoMode::Pending, 0, 0, true}});
        break;
    case Family::kWait:
        planned(Fault::kWait, profile.waits, {{IoMode::Fail}, {IoMode::PendingFail}});
        break;
    case Family::kGone:
        for (Step s : {kStart, kReceive, kUpload, kReconnect}) {
            Fault f;
            f.kind = Fault::kGone, f.step = s;
            faults.push_back(f);
        }
        break;
    }
    return faults;
}

// Splits a family by the function's name, so that the shard of a fault does not depend on
// which positions of other functions the clean sessions of this run happened to reach.
int ShardOf(const Fault& f, int nShards) {
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : f.function)
        h = (h ^ c) * 16777619u;
    return static_cast<int>(h % static_cast<uint32_t>(nShards));
}

class FaultTest : public SessionTest, public ::testing::WithParamInterface<Shard> {};

void PrintTo(const Shard& shard, std::ostream* os) {
    static const char* const kFamilies[] = {"platform calls", "device reads", "device writes",
                                            "device waits", "vanished device"};
    *os << kFamilies[static_cast<int>(shard.family)] << ", shard " << shard.n + 1 << " of "
        << shard.of;
}

std::string ShardName(const ::testing::TestParamInfo<Shard>& info) {
    static const char* const kNames[] = {"PlatformCalls", "DeviceReads", "DeviceWrites",
                                         "DeviceWaits", "VanishedDevice"};
    std::string name = kNames[static_cast<int>(info.param.family)];
    if (info.param.of > 1)
        name += std::to_string(info.param.n + 1) + "of" + std::to_string(info.param.of);
    return name;
}

} // namespace

// The faults are taken from what clean sessions did, step by step, so that a call the
// program starts making is covered without anyone listing it.
TEST_P(FaultTest, EachFaultLeavesTheProgramHonestLeakFreeAndUsable) {
    std::vector<Profile> clean(kCleanRuns);
    for (size_t i = 0; i < clean.size(); ++i) {
        SCOPED_TRACE("clean session");
        if (i) TearDown(), SetUp();
        RunSession(Fault{}, &clean[i]);
    }
    if (HasFailure()) return; // the faults are measured against a session that works
    const Profile profile = Steady(clean);

    // The session must reach the calls that matter, or the table proves little.
    std::set<std::string> called;
    for (const auto& step : profile.calls)
        for (const auto& c : step)
            called.insert(c.first);
    EXPECT_GE(called.size(), 25u);
    for (const char* fn : {"CreateWindowExA", "LocalAlloc", "CreateEventA", "CreateFileA",
                           "CreateThread", "SetCommState", "WaitCommEvent", "GetOverlappedResult",
                           "ReadFile", "WriteFile", "ClearCommError", "CloseHandle", "MessageBoxA",
                           "DialogBoxParamA", "MsgWaitForMultipleObjects"})
        EXPECT_TRUE(called.count(fn)) << fn << " is not part of the session";
    for (int s : {kReceive, kKeys, kUpload, kReconnect})
        EXPECT_GT(profile.reads[s], 0u) << kStepNames[s];
    for (int s : {kKeys, kUpload})
        EXPECT_GT(profile.writes[s], 0u) << kStepNames[s];

    const Shard shard = GetParam();
    const auto faults = FaultsOf(shard.family, profile);
    ASSERT_FALSE(faults.empty());
    int nRun = 0;
    for (size_t i = 0; i < faults.size(); ++i) {
        if (ShardOf(faults[i], shard.of) != shard.n) continue;
        SCOPED_TRACE(faults[i].Name());
        bool fMet = false;
        for (int nTry = 0; nTry < kTries && !fMet; ++nTry) {
            TearDown();
            SetUp();
            fMet = RunSession(faults[i]);
        }
        EXPECT_TRUE(fMet) << "the fault was never met";
        ++nRun;
    }
    std::printf("[ faults   ] %d sessions with a fault\n", nRun);
}

INSTANTIATE_TEST_SUITE_P(Session, FaultTest,
                         ::testing::Values(Shard{Family::kApi, 0, 3}, Shard{Family::kApi, 1, 3},
                                           Shard{Family::kApi, 2, 3}, Shard{Family::kRead, 0, 1},
                                           Shard{Family::kWrite, 0, 1}, Shard{Family::kWait, 0, 1},
                                           Shard{Family::kGone, 0, 1}),
                         ShardName);

// ---- Faults the table found -------------------------------------------------------------
// Each test below pins the mend of one fault the table above once met; each comment tells
// what the program did before, and what it must do.

// Before: CommWatchProc returns at once when it cannot make its event (after a box)
// or when its SetCommMask fails (without a word), but OpenConnection has reported success
// before the thread ran: the menu offers Disconnect, keys and uploads are taken, and nothing
// is ever received; an upload waits for its first answer until Escape. Expected: received
// bytes show, or the connection is reported failed as every other failure to connect is.
TEST_F(SessionTest, AReceiveThreadThatCannotStartLeavesNoConnectionBehind) {
    const struct {
        const char* function;
        int nSkip;
    } kFaults[] = {
        {"SetCommMask", 1},  // after OpenConnection's own: the thread's
        {"CreateEventA", 3}, // after the record's two and the upload's: the thread's
    };
    for (size_t i = 0; i < std::size(kFaults); ++i) {
        SCOPED_TRACE(kFaults[i].function);
        if (i) TearDown(), SetUp();
        Attach();
        standin::FailNext(kFaults[i].function, ERROR_GEN_FAILURE, 1, kFaults[i].nSkip);
        MakeWindow();
        Settle();
        m_dev->Receive("hello\r");
        if (WaitShown("hello")) continue;
        // The thread's note reaches the window as a posted message.
        standin::Pump([&] { return !Info()->fConnected; }, kShowMs);
        EXPECT_FALSE(Info()->fConnected) << "connected, but deaf";
        EXPECT_EQ(BoxTexts().back(), "Connection failed.");
        EXPECT_EQ(standin::MenuState(m_hWnd, IDM_CONNECT), kEnabled);
    }
}

// Before: WriteCommBlock returns FALSE for a write that fails at once and says nothing
// (a pending write that fails at least shows "<COM Error>"). ProcessTTYCharacter drops the
// key without a word, and SendLineAndWait ignores the result: the upload waits for the
// answer to a line that never went out until the user presses Escape. Expected: the failure
// shows, and the upload ends on it by itself.
TEST_F(SessionTest, AWriteThatFailsAtOnceIsReportedAndEndsTheUpload) {
    const struct {
        const char* name;
        std::function<int()> act; // how often Escape was needed
    } kWrites[] = {
        {"a typed key", [&] { return SendMessageA(m_hWnd, WM_CHAR, 'x', 0), 0; }},
        {"an upload line", [&] { return RunUpload(IDM_UPLOADFAST); }},
    };
    Attach();
    MakeWindow();
    Settle();
    WriteFile(kSourceFile, "one\r\ntwo\r\n");
    for (const auto& w : kWrites) {
        SCOPED_TRACE(w.name);
        ClearScreen();
        const size_t nBoxes = standin::MessageBoxes().size();
        m_dev->PlanWrite({standin::IoMode::Fail});
        EXPECT_EQ(w.act(), 0) << "the upload waited for the answer to a line never sent";
        EXPECT_TRUE(Shows("<COM Error>") || standin::MessageBoxes().size() > nBoxes)
            << "the write failed without a word: " << Screen();
    }
}

// Before: When ClearCommError fails, or ReadFile fails at once or after pending,
// ReadCommBlock returns 0 and the receive thread goes back to WaitCommEvent with the bytes
// still queued. EV_RXCHAR announces only bytes that arrive, so these stay unread until more
// come, and an upload waiting for the answer among them stands until Escape. Expected: what
// is queued is read without waiting for more.
TEST_F(SessionTest, BytesLeftQueuedByAFailedReadAreReadWithoutMoreComing) {
    const struct {
        const char* name;
        std::function<void()> arm;
    } kFaults[] = {
        {"ReadFile fails at once", [&] { m_dev->PlanRead({standin::IoMode::Fail}); }},
        {"ReadFile fails pending", [&] { m_dev->PlanRead({standin::IoMode::PendingFail}); }},
        {"ClearCommError fails", [] { standin::FailNext("ClearCommError"); }},
    };
    for (size_t i = 0; i < std::size(kFaults); ++i) {
        SCOPED_TRACE(kFaults[i].name);
        if (i) TearDown(), SetUp();
        Attach();
        MakeWindow();
        Settle();
        kFaults[i].arm();
        m_dev->Receive("answer\r");
        EXPECT_TRUE(WaitShown("answer")) << m_dev->InQueue() << " bytes left: " << Screen();
    }
}

// Before: ReadSourceByte shows "File Read Error!" when ReadFile fails, and
// ReadSourceLine then returns SRC_END, which UploadSource takes for the end of the file: it
// prints " Ready" as after a whole upload, though the lines after the error never went out.
// Expected: the upload reports that it stopped, not that it is done.
TEST_F(SessionTest, AnUploadStoppedByAReadErrorDoesNotSayReady) {
    const struct {
        const char* name;
        int nSkip;
        std::vector<std::string> sent;
    } kReads[] = {
        {"at the first byte", 0, {}},
        // The file's first block (the first line, and blanks up to the second line's text)
        // and the first answer from the port; then the block that holds "two"
        {"in the second line", 2, {"one\r"}},
    };
    for (size_t i = 0; i < std::size(kReads); ++i) {
        SCOPED_TRACE(kReads[i].name);
        if (i) TearDown(), SetUp();
        Attach();
        MakeWindow();
        Settle();
        WriteFile(kSourceFile, "one\r\n" + std::string(kSourceBlockSize - 5, ' ') + "two\r\n");
        ClearScreen();
        standin::FailNext("ReadFile", ERROR_GEN_FAILURE, 1, kReads[i].nSkip);
        RunUpload(IDM_UPLOADVISIBLE);
        ASSERT_EQ(BoxTexts(), std::vector<std::string>{kReadError});
        ASSERT_EQ(m_board->Lines(), kReads[i].sent);
        EXPECT_FALSE(Shows(" Ready")) << Screen();
    }
}

// Before: SaveDefaults returns FALSE when it cannot create the file and TRUE whatever
// WriteFile did, and RunTTYCommand ignores both: a failed Save Setup says nothing. The file
// is created empty before the write, so a write that fails leaves an empty VELKA.SET, which
// the next start reads as port 0 at 0 baud, and that start cannot connect. Expected: the
// failure is reported, and the settings saved before are still there.
TEST_F(SessionTest, AFailedSaveSaysSoAndKeepsTheSavedSettings) {
    const char* const kFunctions[] = {"CreateFileA", "WriteFile"};
    for (size_t i = 0; i < std::size(kFunctions); ++i) {
        SCOPED_TRACE(kFunctions[i]);
        if (i) TearDown(), SetUp();
        Attach();
        MakeWindow();
        SendMessageA(m_hWnd, WM_COMMAND, IDM_DISCONNECT, 0); // no port write to take the fault
        SendMessageA(m_hWnd, WM_COMMAND, IDM_SAVESETUP, 0);
        const std::string saved = ReadFile(kSettingsFile);
        ASSERT_FALSE(saved.empty());
        Info()->dwBaudRate = 57600;
        const size_t nBoxes = standin::MessageBoxes().size();
        standin::FailNext(kFunctions[i]);
        SendMessageA(m_hWnd, WM_COMMAND, IDM_SAVESETUP, 0);
        EXPECT_GT(standin::MessageBoxes().size(), nBoxes) << "the failed save said nothing";
        EXPECT_EQ(ReadFile(kSettingsFile), saved) << "the failed save lost the saved settings";
    }
}

// Before: After ScanCommBlock, DeliverBlock takes gfUploading being FALSE for a
// rejection by the scanner and shows the answer. But the scanner's SetEvent wakes the
// window's thread, which after the last line's answer finishes the upload at once (SRC_END,
// gfUploading = FALSE, " Ready"); when it gets there before the receive thread tests the
// flag, the accepted answer shows as if it had been rejected. With two cores it happens in
// about every other upload (rarely on one). Expected: an accepted answer never shows.
TEST_F(SessionTest, TheLastAcceptedAnswerDoesNotShowOnceTheUploadIsDone) {
    constexpr int kUploads = 100;
    Attach();
    MakeWindow();
    Settle();
    WriteFile(kSourceFile, "x\r\n");
    int nShown = 0;
    for (int i = 0; i < kUploads; ++i) {
        ClearScreen();
        ASSERT_EQ(RunUpload(IDM_UPLOADFAST), 0);
        Settle();
        ASSERT_TRUE(Shows("^Loading . Ready|")) << Screen();
        if (Shows("x ok")) ++nShown;
    }
    EXPECT_EQ(nShown, 0) << "the accepted answer showed after " << nShown << " of " << kUploads
                         << " uploads";
}
