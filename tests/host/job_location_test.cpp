#include "job_location.h"

#include <gtest/gtest.h>

#include <string>

using namespace tlvr;

namespace {

struct Case {
    const char16_t* job;
    const char16_t* path;
    bool beside;
};

std::string Show(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
    return out;
}

TEST(LiesBesideJobFile, OnlyPlainNamesInTheJobFilesOwnFolder) {
    const Case cases[] = {
        // What a printer side writes.
        {u"C:\\jobs\\job_1.ini", u"C:\\jobs\\job_1_p0001.emf", true},
        {u"C:\\my jobs \u0141\\job_1.ini", u"C:\\my jobs \u0141\\job_1_p0001.emf", true},
        {u"C:\\Jobs\\job_1.ini", u"c:\\JOBS\\page.emf", true},
        {u"\\\\server\\share\\job.ini", u"\\\\server\\share\\p.emf", true},
        {u"C:\\jobs\\..\\spool\\job.ini", u"C:\\jobs\\..\\spool\\p.emf", true},
        // Another folder, a folder above or below, a prefix of the folder name.
        {u"C:\\Users\\Public\\job.ini", u"C:\\victim\\thesis.doc", false},
        {u"C:\\jobs\\job.ini", u"C:\\thesis.doc", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\sub\\p.emf", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobsx\\p.emf", false},
        {u"C:\\jobs\\job.ini", u"C:\\job\\p.emf", false},
        // Names that leave the folder or name something other than a file in it.
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\..\\victim\\thesis.doc", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\a/../../victim/thesis.doc", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\..", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\. .", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\p.emf:stream", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\*.doc", false},
        {u"C:\\jobs\\job.ini", u"C:\\jobs\\p\u0001.emf", false},
        // Paths without a folder give nothing to compare.
        {u"job.ini", u"p.emf", false},
        {u"C:\\jobs\\job.ini", u"C:p.emf", false},
        {u"C:\\jobs\\job.ini", u"", false},
        // Non-ASCII letters are compared exactly: a case difference there refuses.
        {u"C:\\jobs \u0141\\job.ini", u"C:\\jobs \u0142\\p.emf", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LiesBesideJobFile(c.job, c.path), c.beside) << Show(c.job) << " | " << Show(c.path);
}

}  // namespace
