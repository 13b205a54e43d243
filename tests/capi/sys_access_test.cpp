// tests/capi/sys_access_test.cpp: native access to sys attributes, with and without a sys
// module, and the standard-error printer that stands in for the streams before I/O exists.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

TEST(SysAccess, ReadsWritesAndReportsMissingOnes) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvObject *saved = interp->sysdict;
    interp->sysdict = nullptr;
    EXPECT_EQ(KvSys_GetAttrString("path"), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: no sys module");
    EXPECT_EQ(KvSys_SetObject("x", Kv_None), -1);
    EXPECT_EQ(pendingMessage(), "RuntimeError: no sys module");
    KvObject *value = reinterpret_cast<KvObject *>(1);
    EXPECT_EQ(KvSys_GetOptionalAttrString("x", &value), 0);
    EXPECT_EQ(value, nullptr);

    interp->sysdict = KvDict_New();
    KvObject *one = KvLong_FromLong(1);
    ASSERT_EQ(KvSys_SetObject("answer", one), 0);
    KvObject *got = KvSys_GetAttrString("answer");
    EXPECT_EQ(got, one);
    Kv_XDECREF(got);
    EXPECT_EQ(KvSys_GetAttrString("missing"), nullptr);
    EXPECT_EQ(pendingMessage(), "RuntimeError: lost sys.missing");
    EXPECT_EQ(KvSys_GetAttr(one), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: attribute name must be string, not 'int'");
    // The borrowed lookup keeps an exception that is already pending.
    KvErr_SetString(KvExc_ValueError, "pending");
    EXPECT_EQ(KvSys_GetObject("answer"), one);
    EXPECT_EQ(pendingMessage(), "ValueError: pending");
    ASSERT_EQ(KvSys_SetObject("answer", nullptr), 0);
    ASSERT_EQ(KvSys_SetObject("answer", nullptr), 0);  // deleting a missing name is fine
    EXPECT_EQ(KvSys_GetObject("answer"), nullptr);

    // print() finds sys.stdout; a printer on the standard output writes through.
    KvObject *printer = KvFile_NewStdPrinter(1);
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(repr(printer).rfind("<stdprinter(fd=1) object at ", 0), 0u);
    EXPECT_EQ(KvFile_NewStdPrinter(7), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    ASSERT_EQ(KvSys_SetObject("stdout", printer), 0);
    KvObject *text = KvUnicode_FromString("");
    EXPECT_EQ(KvFile_WriteObject(text, printer, Kv_PRINT_RAW), 0);
    Kv_DECREF(text);
    Kv_DECREF(printer);

    Kv_DECREF(one);
    KvDict_Clear(interp->sysdict);
    Kv_DECREF(interp->sysdict);
    interp->sysdict = saved;
}

}  // namespace
