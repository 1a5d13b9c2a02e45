// plan.cpp: an upload's plan. Every file is read, and run through the shared reader once,
// before the first byte goes out; a line "#include FILE" or "#require FILE" that the reader
// would send is replaced by FILE's own lines, found beside the including file or else in
// the working directory. A missing file or a cycle stops the run with nothing sent. A Forth
// board's sources are read by Forth's rules (forthsource.cpp); the include lines stay
// velka-load's own on every board.
#include "load.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxDepth = 64; // includes one inside the other

struct Planner {
    Plan* pPlan;
    const SentFiles* pSent;
    const BoardRules* pRules;       // nullptr: the Nivor's
    SentFiles required;             // #require'd in this plan already
    std::vector<std::string> stack; // the ids of the files being read, outermost first
};

void SayAtPlace(const Plan& plan, int nFile, uint32_t nLine, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void SayAtPlace(const Plan& plan, int nFile, uint32_t nLine, const char* fmt, ...) {
    char sz[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(sz, sizeof sz, fmt, ap);
    va_end(ap);
    SayRaw("%s%s\n", PlaceOf(plan, nFile, nLine).c_str(), sz);
    SayChain(plan, nFile);
}

std::string DirOf(const std::string& strPath) {
    size_t n = strPath.size();
    while (n > 0 && !IsPathSeparator(strPath[n - 1]))
        --n;
    return strPath.substr(0, n);
}

// Beside the including file first, then in the working directory.
std::string FindIncluded(const Plan& plan, int nParent, const std::string& strName) {
    if (IsAbsolutePath(strName) || nParent < 0) return strName;
    const std::string strBeside = DirOf(plan.files[static_cast<size_t>(nParent)].path) + strName;
    if (!FileIdentity(strBeside).empty()) return strBeside;
    return strName;
}

bool AddFile(Planner* pr, const std::string& strName, int nParent, uint32_t nParentLine);

// A line that includes a file: its lines in its place. False when that stops the plan.
bool IncludeFile(Planner* pr, int nFile, uint32_t nLine, const std::string& strInclude,
                 bool fRequire) {
    const std::string strId = FileIdentity(FindIncluded(*pr->pPlan, nFile, strInclude));
    if (fRequire && !strId.empty() && (pr->pSent->count(strId) || pr->required.count(strId)))
        return true;
    return AddFile(pr, strInclude, nFile, nLine);
}

// A Forth board's file: its lines as the board's text interpreter would read them.
bool ReadForthIntoPlan(Planner* pr, int nFile, const SourceText& text) {
    Plan& plan = *pr->pPlan;
    std::vector<ForthLine> lines;
    uint32_t nLines = 0, nBad = 0;
    std::string strWhy;
    if (!ReadForthSource(text.bytes, pr->pRules->nMaxLine, &lines, &nLines, &nBad, &strWhy)) {
        SayAtPlace(plan, nFile, nBad, "%s", strWhy.c_str());
        return false;
    }
    plan.files[static_cast<size_t>(nFile)].nLines = nLines;
    for (const ForthLine& line : lines) {
        bool fRequire = false;
        const std::string strInclude = IncludedName(
            reinterpret_cast<const uint8_t*>(line.text.data()), line.text.size(), &fRequire);
        if (strInclude.empty()) {
            plan.steps.push_back({StepKind::Send, nFile, line.nLine, line.text + '\r', false});
            ++plan.nToSend;
        } else if (!IncludeFile(pr, nFile, line.nLine, strInclude, fRequire)) {
            return false;
        }
    }
    return true;
}

// The reader's lines of one file into steps; an include line into the file it names.
bool ReadIntoPlan(Planner* pr, int nFile, SourceText* pText) {
    Plan& plan = *pr->pPlan;
    StartSourceFile();
    gwSourceLine = 1;
    for (;;) {
        pText->fCut = false;
        const int nResult = ReadSourceLine(pText);
        if (nResult == SRC_END || nResult == SRC_ERROR) break;
        if (nResult == SRC_PAUSE)
            plan.steps.push_back({StepKind::Pause, nFile, gwSourceLine, "", false});
        if (nResult != SRC_LINE) continue;
        const uint32_t nLine = gwSourceLine++;
        bool fRequire = false;
        const std::string strInclude = IncludedName(gsTXBuf, gwTXCol, &fRequire);
        if (strInclude.empty()) {
            plan.steps.push_back({StepKind::Send, nFile, nLine,
                                  std::string(reinterpret_cast<char*>(gsTXBuf), gwTXCol),
                                  pText->fCut});
            ++plan.nToSend;
            continue;
        }
        const uint32_t nSaved = gwSourceLine;
        const bool fAfterCR = pText->at > 0 && pText->bytes[pText->at - 1] == ASCII_CR;
        if (!IncludeFile(pr, nFile, nLine, strInclude, fRequire)) return false;
        // Back in this file: the reader goes on where it was, a CR LF still one line end.
        StartSourceFile(fAfterCR);
        gwSourceLine = nSaved;
    }
    plan.files[static_cast<size_t>(nFile)].nLines = gwSourceLine - 1;
    return true;
}

bool AddFile(Planner* pr, const std::string& strName, int nParent, uint32_t nParentLine) {
    Plan& plan = *pr->pPlan;
    PlanFile file;
    file.name = strName;
    file.path = FindIncluded(plan, nParent, strName);
    file.id = strName == "-" ? "-" : FileIdentity(file.path);
    file.nParent = nParent;
    file.nParentLine = nParentLine;
    SourceText text;
    text.name = strName == "-" ? "<stdin>" : strName;
    std::string strWhy;
    if (!ReadWholeFile(file.path, &text.bytes, &strWhy)) {
        if (nParent < 0)
            Say("%s: %s", strName.c_str(), strWhy.c_str());
        else
            SayAtPlace(plan, nParent, nParentLine, "cannot include %s: %s", strName.c_str(),
                       strWhy.c_str());
        return false;
    }
    for (const std::string& strOpen : pr->stack) {
        if (strOpen == file.id) {
            SayAtPlace(plan, nParent, nParentLine,
                       "cannot include %s: it includes this file (a cycle)", strName.c_str());
            return false;
        }
    }
    if (pr->stack.size() >= kMaxDepth) {
        SayAtPlace(plan, nParent, nParentLine, "includes nest deeper than %u",
                   static_cast<unsigned>(kMaxDepth));
        return false;
    }
    // An included file is named where it was found, so that an editor can go to its line.
    file.name = nParent < 0 ? text.name : file.path;
    const int nFile = static_cast<int>(plan.files.size());
    plan.files.push_back(file);
    pr->required.insert(file.id);
    pr->stack.push_back(file.id);
    plan.steps.push_back({StepKind::Begin, nFile, 0, "", false});
    const bool fRead = pr->pRules && pr->pRules->fForth ? ReadForthIntoPlan(pr, nFile, text)
                                                        : ReadIntoPlan(pr, nFile, &text);
    if (!fRead) return false;
    plan.steps.push_back(
        {StepKind::End, nFile, plan.files[static_cast<size_t>(nFile)].nLines, "", false});
    pr->stack.pop_back();
    return true;
}

} // namespace

std::string IncludedName(const uint8_t* pb, size_t n, bool* pfRequire) {
    std::string s(reinterpret_cast<const char*>(pb), n);
    while (!s.empty() && (s.back() == ASCII_CR || s.back() == ' '))
        s.pop_back();
    static const char kInclude[] = "#include ";
    static const char kRequire[] = "#require ";
    const size_t nWord = sizeof kInclude - 1;
    *pfRequire = s.compare(0, nWord, kRequire) == 0;
    if (!*pfRequire && s.compare(0, nWord, kInclude) != 0) return "";
    size_t at = nWord;
    while (at < s.size() && s[at] == ' ')
        ++at;
    std::string strName = s.substr(at);
    // A name with blanks may stand in quotes.
    if (strName.size() >= 2 && strName.front() == '"' && strName.back() == '"')
        strName = strName.substr(1, strName.size() - 2);
    return strName;
}

std::string PlaceOf(const Plan& plan, int nFile, uint32_t nLine) {
    return plan.files[static_cast<size_t>(nFile)].name + ":" + std::to_string(nLine) + ": ";
}

void SayChain(const Plan& plan, int nFile) {
    for (int n = nFile; n >= 0 && plan.files[static_cast<size_t>(n)].nParent >= 0;) {
        const PlanFile& file = plan.files[static_cast<size_t>(n)];
        n = file.nParent;
        SayRaw("  included from %s:%u\n", plan.files[static_cast<size_t>(n)].name.c_str(),
               file.nParentLine);
    }
}

std::vector<std::string> PlanPaths(const Plan& plan) {
    std::vector<std::string> paths;
    for (const PlanFile& file : plan.files) {
        if (file.id == "-") continue;
        // Found from where the names started: a handed-over upload's are the caller's.
        const bool fThere = !plan.strDir.empty() && !IsAbsolutePath(file.path);
        paths.push_back(fThere ? plan.strDir + "/" + file.path : file.path);
    }
    return paths;
}

bool MakePlan(const std::vector<std::string>& names, const SentFiles& sent, Plan* pPlan,
              const BoardRules* pRules, const std::string& strDir) {
    // Names start where the program that named them stands: the files are read from there,
    // and named in messages as it named them.
    const std::string strHere = strDir.empty() ? "" : WorkingDirectory();
    if (!strDir.empty() && !ChangeDirectory(strDir)) {
        Say("cannot enter %s: %s", strDir.c_str(), PlatformError().c_str());
        return false;
    }
    pPlan->strDir = strDir;
    Planner pr{pPlan, &sent, pRules, {}, {}};
    bool fOk = true;
    for (const std::string& strName : names)
        if (fOk) fOk = AddFile(&pr, strName, -1, 0);
    if (!strHere.empty()) ChangeDirectory(strHere);
    return fOk;
}
