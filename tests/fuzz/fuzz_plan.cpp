// fuzz_plan.cpp: libFuzzer target of velka-load's include planner (MakePlan), which reads a
// tree of files a user wrote. The input is cut into up to six files in a private folder
// (three beside the first, three in a subfolder, one of them named as one above), and the
// first is planned. A plan that is made must be one the upload can follow: every file
// begun and ended in turn inside the one that includes it, every line to send ending with
// its CR (or cut at the column limit), numbered within its file, no file inside itself.
#include "fuzz_util.h"
#include "load.h"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

// Input layout: options (bit 0: "b.txt" went up already, for #require), then the files'
// bytes, each ended by a NUL.
constexpr size_t kHeader = 1;
constexpr const char* kNames[] = {"a.txt", "b.txt", "c.txt", "sub/a.txt", "sub/d.txt", "sub/e.txt"};

const std::string& Folder() {
    static const std::string s_dir = [] {
        const std::string dir = fuzz::MakePrivateDir("plan");
        std::filesystem::create_directory(dir + "/sub");
        return dir;
    }();
    return s_dir;
}

void WriteFiles(const uint8_t* pb, size_t n) {
    size_t at = 0;
    for (const char* pszName : kNames) {
        const std::string strPath = Folder() + "/" + pszName;
        if (at > n) {
            std::filesystem::remove(strPath);
            continue;
        }
        const uint8_t* pEnd = static_cast<const uint8_t*>(memchr(pb + at, 0, n - at));
        const size_t nFile = pEnd ? static_cast<size_t>(pEnd - (pb + at)) : n - at;
        std::ofstream(strPath, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(pb + at), static_cast<std::streamsize>(nFile));
        at += nFile + 1;
    }
}

// The planner's messages (a missing file, a cycle) are not looked at; they would drown
// libFuzzer's own. VELKA_FUZZ_LOUD=1 shows them.
bool MakeQuietPlan(const SentFiles& sent, Plan* pPlan) {
    static const bool s_fLoud = getenv("VELKA_FUZZ_LOUD") != nullptr;
    const int fdErr = s_fLoud ? -1 : dup(2);
    if (fdErr >= 0) {
        const int fdNull = open("/dev/null", O_WRONLY);
        dup2(fdNull, 2);
        close(fdNull);
    }
    const bool fMade = MakePlan({"a.txt"}, sent, pPlan);
    fflush(stderr);
    if (fdErr >= 0) {
        dup2(fdErr, 2);
        close(fdErr);
    }
    return fMade;
}

void CheckPlan(const Plan& plan) {
    std::vector<int> open; // the files begun and not yet ended, outermost first
    uint32_t nSends = 0;
    for (const PlanStep& step : plan.steps) {
        FUZZ_CHECK(step.nFile >= 0 && static_cast<size_t>(step.nFile) < plan.files.size());
        const PlanFile& file = plan.files[static_cast<size_t>(step.nFile)];
        if (step.kind == StepKind::Begin) {
            FUZZ_CHECK(file.nParent == (open.empty() ? -1 : open.back()));
            open.push_back(step.nFile);
            continue;
        }
        FUZZ_CHECK(!open.empty() && open.back() == step.nFile);
        if (step.kind == StepKind::End) {
            FUZZ_CHECK(step.nLine == file.nLines);
            open.pop_back();
        } else {
            // A pause ending the file stands on the line after its last counted one.
            FUZZ_CHECK(step.nLine >= 1 &&
                       step.nLine <= file.nLines + (step.kind == StepKind::Pause ? 1 : 0));
        }
        if (step.kind != StepKind::Send) continue;
        ++nSends;
        FUZZ_CHECK(!step.text.empty() && (step.text.back() == '\r' || step.fCut));
        FUZZ_CHECK(step.text.find('\r') == step.text.size() - 1 || step.fCut);
    }
    FUZZ_CHECK(open.empty());
    FUZZ_CHECK(nSends == plan.nToSend);
    for (const PlanFile& file : plan.files) {
        FUZZ_CHECK(!file.id.empty());
        for (int n = file.nParent; n >= 0; n = plan.files[static_cast<size_t>(n)].nParent)
            FUZZ_CHECK(plan.files[static_cast<size_t>(n)].id != file.id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    fuzz::InDirectory here(Folder());
    WriteFiles(data + kHeader, size - kHeader);
    SentFiles sent;
    if (data[0] & 1) sent.insert(FileIdentity("b.txt"));
    Plan plan;
    if (MakeQuietPlan(sent, &plan)) CheckPlan(plan);
    return 0;
}
