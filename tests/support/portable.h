// What the test support needs of the system beyond standard C++: a private
// temporary directory, removing a tree, making a directory.  The same on
// Linux and Windows, so the test bodies that use them stay one text.
#pragma once

#include <string>

// A new directory of its own under $TMPDIR, else /tmp; "/tmp" itself if none
// could be made.
std::string TestMakeTempDir();
// Removes a directory and everything in it.
void TestRemoveTree(const std::string &dir);
// Makes one directory (its parent exists); an existing one is fine.
void TestMakeDir(const std::string &dir);
// Sets an environment variable the module reads (null: removes it).
void TestSetEnv(const char *name, const char *value);
