#include "support/portable.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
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
    std::string tmpl = TempBase() + "/cusdll-test-XXXXXX";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (_mktemp_s(buf.data(), buf.size()) != 0)
            break;
        if (_mkdir(buf.data()) == 0)
            return std::string(buf.data());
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
