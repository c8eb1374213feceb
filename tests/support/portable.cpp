#include "support/portable.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#include <ctime>
#include <direct.h>
#include <io.h>
#include <process.h>
#include <string>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string TempBase()
{
    const char *base = getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

} // namespace

#if defined(_WIN32)

// Paths stay in the tests' '/' form: the C runtime takes either separator,
// and under Wine "/tmp" is the same directory as on the Linux side.
std::string TestMakeTempDir()
{
    // Not _mktemp_s: it makes 26 names per process id, and Wine's process
    // ids repeat from run to run, so directories a run left behind (a killed
    // run leaves them all) used them up and every later run got "/tmp".
    static unsigned counter = 0;
    unsigned seed = static_cast<unsigned>(_getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        snprintf(name, sizeof name, "/cusdll-test-%08x-%u", seed, counter++);
        std::string path = TempBase() + name;
        if (_mkdir(path.c_str()) == 0)
            return path;
    }
    return "/tmp";
}

void TestRemoveTree(const std::string &dir)
{
    _finddata_t found;
    intptr_t search = _findfirst((dir + "/*").c_str(), &found);
    if (search != -1) {
        do {
            std::string name = found.name;
            if (name == "." || name == "..")
                continue;
            std::string path = dir + "/" + name;
            if ((found.attrib & _A_SUBDIR) != 0)
                TestRemoveTree(path);
            else
                remove(path.c_str());
        } while (_findnext(search, &found) == 0);
        _findclose(search);
    }
    _rmdir(dir.c_str());
}

void TestMakeDir(const std::string &dir) { _mkdir(dir.c_str()); }

#else

std::string TestMakeTempDir()
{
    std::string tmpl = TempBase() + "/cusdll-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "/tmp";
    return std::string(buf.data());
}

void TestRemoveTree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

void TestMakeDir(const std::string &dir) { mkdir(dir.c_str(), 0755); }

#endif

#if defined(_WIN32) && defined(CUSDLL_WINCE)
// The CE profile reads its settings from the registry (no environment on
// CE): the setting goes where the module looks for it.
void TestSetEnv(const char *name, const char *value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\cusdll", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    std::wstring wideName(name, name + strlen(name));
    if (value == nullptr) {
        RegDeleteValueW(key, wideName.c_str());
    } else {
        std::wstring wide(value, value + strlen(value));
        RegSetValueExW(key, wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}
#elif defined(_WIN32)
void TestSetEnv(const char *name, const char *value) { _putenv_s(name, value != nullptr ? value : ""); }
#else
void TestSetEnv(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
#endif
