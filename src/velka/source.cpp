// source.cpp: choosing the source file, opening it for an upload, and the window's side
// of the line reader (loader.h): the file's bytes and the reader's message boxes.
#include "velka.h"

#include <algorithm>

HANDLE ghSourceFile = nullptr;
OPENFILENAMEA gofnSource;
char gszSourceName[kPathSize];
char gszSourceTitle[kPathSize];

namespace {

constexpr char kFilters[] = "Text Files (*.TXT)\0*.txt\0"
                            "Nivor Source (*.SRC)\0*.src\0"
                            "All Files (*.*)\0*.*\0"; // the literal's own NUL ends the list
constexpr char kDefaultExt[] = "txt";
constexpr char kOpenFailed[] = "Unable to open Source File!";
constexpr char kReadError[] = "File Read Error!";
constexpr DWORD kOpenFlags = OFN_READONLY | OFN_FILEMUSTEXIST;

// The source file is read a block at a time: each read is a call into the system, under
// Wine 10's 32-bit build a crossing into 64-bit code, and a read a byte made some 30 of them
// a line on the window's thread while the upload's answers waited.
BYTE s_abSource[kSourceBlockSize];
DWORD s_dwSourceFill = 0; // bytes of the block read
DWORD s_dwSourceNext = 0; // the next of them to give

} // namespace

// The next byte of the source file, from the block read last or a new one.
ReadResult ReadSourceByte(HWND hWnd, BYTE* pb) {
    if (s_dwSourceNext >= s_dwSourceFill) {
        s_dwSourceNext = s_dwSourceFill = 0;
        if (!ReadFile(ghSourceFile, s_abSource, kSourceBlockSize, &gdwLength, nullptr)) {
            MessageBoxA(hWnd, kReadError, nullptr, MB_ICONEXCLAMATION);
            return ReadResult::Error;
        }
        if (gdwLength == 0) return ReadResult::End;
        s_dwSourceFill = std::min<DWORD>(gdwLength, kSourceBlockSize);
    }
    *pb = s_abSource[s_dwSourceNext++];
    return ReadResult::Byte;
}

void ReportLineTooLong(HWND hWnd) {
    MessageBoxA(hWnd, gszLineTooLong, nullptr, MB_ICONEXCLAMATION);
}

void SourceFileInit(HWND hWnd) {
    gofnSource = OPENFILENAMEA{};
    gofnSource.lStructSize = OPENFILENAME_SIZE_VERSION_400A; // the classic 76-byte form
    gofnSource.hwndOwner = hWnd;
    gofnSource.lpstrFilter = kFilters;
    gofnSource.lpstrCustomFilter = nullptr;
    gofnSource.nFilterIndex = 0;
    gofnSource.nMaxFile = kPathSize;
    gofnSource.nMaxFileTitle = kPathSize;
    gofnSource.lpstrInitialDir = nullptr;
    gofnSource.lpstrTitle = nullptr;
    gofnSource.Flags = 0;
    gofnSource.lpstrDefExt = kDefaultExt;
}

void SourceOpenDlg(HWND hWnd, LPSTR lpszName, LPSTR lpszTitle) {
    gofnSource.hwndOwner = hWnd;
    gofnSource.lpstrFile = lpszName;
    gofnSource.lpstrFileTitle = lpszTitle;
    gofnSource.Flags = kOpenFlags;
    GetOpenFileNameA(&gofnSource);
}

int OpenSourceFile(HWND hWnd) {
    HANDLE hFile = CreateFileA(gszSourceName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        MessageBoxA(hWnd, kOpenFailed, nullptr, MB_ICONEXCLAMATION);
        return 0;
    }
    ghSourceFile = hFile;
    s_dwSourceFill = s_dwSourceNext = 0; // nothing of an earlier upload's file is left
    StartSourceFile();
    return 1;
}
