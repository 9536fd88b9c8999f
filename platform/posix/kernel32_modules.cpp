// Run-time library loading: the simulated machine's one library, "Hid.dll", and the system folder.
#include "platform/posix/kernel32_modules.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/posix/hid.h"
#include "platform/sim/faults.h"
#include "platform/sim/modules.h"

namespace {

// Lower case with '/' as '\': Windows compares module paths without regard to either.
std::string Folded(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The folder of the program, ending in its separator; empty when it cannot be told.
std::string ProgramFolder() {
    char path[MAX_PATH] = {};
    DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length of MAX_PATH or more means the name may have been cut to the buffer, so no folder is
    // given; an empty result turns off the program-folder search in LoadLibraryA.
    if (len == 0 || len >= MAX_PATH) return std::string();
    std::string full(path, len);
    // The separator is kept, so "/opt/app/tool" gives "/opt/app/", which LoadLibraryA joins
    // straight to "Hid.dll".
    size_t cut = full.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : full.substr(0, cut + 1);
}

// Cast through the generic function type, which every function pointer converts to and from.
template <typename TFunction>
FARPROC AsProc(TFunction* pfn) {
    // The step through void(*)(void) keeps the cast between function-pointer types, so every
    // export in the table converts the same way.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(pfn));
}

struct Export {
    const char* name;
    FARPROC proc;
};

const Export* FindHidExport(const char* name) {
    // Built once on first use; the search is a plain scan of eleven names.
    static const Export exports[] = {
        {"HidD_GetHidGuid", AsProc(&HidD_GetHidGuid)},
        {"HidD_SetFeature", AsProc(&HidD_SetFeature)},
        {"HidD_GetFeature", AsProc(&HidD_GetFeature)},
        {"HidD_SetOutputReport", AsProc(&HidD_SetOutputReport)},
        {"HidD_GetInputReport", AsProc(&HidD_GetInputReport)},
        {"HidD_FreePreparsedData", AsProc(&HidD_FreePreparsedData)},
        {"HidD_GetPreparsedData", AsProc(&HidD_GetPreparsedData)},
        {"HidD_GetAttributes", AsProc(&HidD_GetAttributes)},
        {"HidP_GetSpecificButtonCaps", AsProc(&HidP_GetSpecificButtonCaps)},
        {"HidP_GetSpecificValueCaps", AsProc(&HidP_GetSpecificValueCaps)},
        {"HidP_GetCaps", AsProc(&HidP_GetCaps)},
    };
    for (const Export& e : exports) {
        if (std::strcmp(e.name, name) == 0) return &e;  // export names are case-sensitive
    }
    return nullptr;
}

}  // namespace

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    const UINT len = static_cast<UINT>(sizeof(vxsim::kSystemDirectory) - 1);
    // The buffer must hold len + 1 bytes: with uSize equal to len it returns len + 1 and writes
    // nothing; with len + 1 it copies the terminator too and returns len.
    if (lpBuffer == nullptr || uSize <= len) return len + 1;
    std::memcpy(lpBuffer, vxsim::kSystemDirectory, len + 1);
    return len;
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || lpLibFileName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Checked before the request is recorded, so an injected failure leaves no trace in the load
    // record.
    if (DWORD e = vxsim::faults::Point("LoadLibraryA", ERROR_MOD_NOT_FOUND)) {
        SetLastError(e);
        return nullptr;
    }
    // The read stops at 4 * MAX_PATH bytes even without a terminator.
    std::string request(lpLibFileName, strnlen(lpLibFileName, 4 * MAX_PATH));
    vxsim::modules::RecordLoadRequest(request);

    size_t cut = request.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? std::string() : request.substr(0, cut + 1);
    std::string file = cut == std::string::npos ? request : request.substr(cut + 1);
    // ".dll" is added only when the file part has no dot: "hid" becomes "hid.dll", but "hid."
    // stays as it is and matches nothing.
    if (file.find('.') == std::string::npos) file += ".dll";

    std::string found;  // the file loaded, empty when none
    // Only this one file name can be found; every other name ends in ERROR_MOD_NOT_FOUND below.
    if (Folded(file) == "hid.dll") {
        vxsim::modules::PassHidLoadGate();
        const vxsim::HidDll where = vxsim::modules::HidDllWhere(nullptr);
        // PlantedBesideProgram counts as both in the system folder and beside the program, so
        // which copy loads depends on the folder asked for.
        const bool inSystem = where == vxsim::HidDll::Present ||
                              where == vxsim::HidDll::MissingEntryPoint ||
                              where == vxsim::HidDll::PlantedBesideProgram;
        const bool besideProgram =
            where == vxsim::HidDll::BesideProgram || where == vxsim::HidDll::PlantedBesideProgram;
        const std::string program = ProgramFolder();
        const std::string system = std::string(vxsim::kSystemDirectory) + "\\";
        // A bare name: the program's own folder first, then the system folder.
        const bool searchProgram = folder.empty()
                                       ? !program.empty()
                                       : !program.empty() && Folded(folder) == Folded(program);
        const bool searchSystem = folder.empty() || Folded(folder) == Folded(system);
        // The program folder wins: for a bare name with PlantedBesideProgram the result is the
        // program's "Hid.dll".
        if (searchProgram && besideProgram) {
            found = program + "Hid.dll";
        } else if (searchSystem && inSystem) {
            found = system + "hid.dll";
        }
    }
    if (found.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    vxsim::modules::RecordLoadedFile(found);
    // Each successful load adds one reference and hands back the same handle, so every load needs
    // its own FreeLibrary.
    vxsim::modules::AddHidReference();
    return vxsim::modules::HidModuleHandle();
}

namespace {
// Its address is kernel32's module handle.
char g_kernel32ModuleTag;
}  // namespace

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    // A null name falls through to ERROR_MOD_NOT_FOUND.
    if (lpModuleName != nullptr && (strcasecmp(lpModuleName, "kernel32.dll") == 0 ||
                                    strcasecmp(lpModuleName, "kernel32") == 0))
        return &g_kernel32ModuleTag;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // This check comes before the Hid checks, so kernel32 lookups work whether Hid.dll is loaded
    // or not.
    if (hModule == &g_kernel32ModuleTag) {
        // The pointer is tested first so that an ordinal value is never read as a string.
        if (reinterpret_cast<ULONG_PTR>(lpProcName) > 0xFFFF &&
            std::strcmp(lpProcName, "GetSystemTimePreciseAsFileTime") == 0)
            return AsProc(&GetSystemTimePreciseAsFileTime);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Once FreeLibrary has dropped the last reference, lookups through the old handle fail with
    // ERROR_INVALID_HANDLE.
    if (hModule != vxsim::modules::HidModuleHandle() || vxsim::HidDllReferences() <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (DWORD e = vxsim::faults::Point("GetProcAddress", ERROR_PROC_NOT_FOUND)) {
        SetLastError(e);
        return nullptr;
    }
    // Names whose pointer value fits in 16 bits are export ordinals; the library has none.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF) {
        vxsim::modules::RecordProcRequest("#" +
                                          std::to_string(reinterpret_cast<ULONG_PTR>(lpProcName)));
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // At most 256 bytes are read from the name.
    std::string name(lpProcName, strnlen(lpProcName, 256));
    vxsim::modules::RecordProcRequest(name);
    std::string missing;
    vxsim::HidDll where = vxsim::modules::HidDllWhere(&missing);
    const Export* e = FindHidExport(name.c_str());
    // MissingEntryPoint hides only the one name it reports; every other export still resolves.
    if (e == nullptr || (where == vxsim::HidDll::MissingEntryPoint && name == missing)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return e->proc;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    // Short-circuit order: a foreign handle never reaches DropHidReference, so no reference is
    // taken from the real module.
    if (hLibModule != vxsim::modules::HidModuleHandle() || !vxsim::modules::DropHidReference()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
