// A scratch folder for a test, removed with everything in it.
#ifndef MIRELO_TESTS_TEMP_DIR_H
#define MIRELO_TESTS_TEMP_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Creates a uniquely named directory under /tmp on construction and deletes it on destruction, so
// paths built with operator/ are usable only while the object lives.
class TempDir {
public:
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X's in place; on failure mPath stays
        // empty, which the destructor takes as nothing to remove.
        char pattern[] = "/tmp/mirelo-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) mPath = pattern;
    }
    ~TempDir()
    {
        if (!mPath.empty()) {
            const std::string command = "rm -rf '" + mPath + "'";
            if (system(command.c_str()) != 0) {
                ADD_FAILURE() << "could not remove " << mPath;
            }
        }
    }
    // A copy's destructor would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

#endif
