/*
 * Makes the certificates once per process, on the first call, and hands out paths into their
 * folder.
 */
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

std::string TestCertificate(const std::string& name) {
  static TempDir folder;
  // The outcome is kept as well: after a failed run the script isn't tried again, and each later
  // call fails its test.
  static const bool made = [] {
    ChildProcess make;
    return make.Start({"/bin/bash", TARVO_SOURCE_DIR "/tests/support/make-test-certs.sh", folder.path}, {},
                      folder.Path("make.out"), folder.Path("make.err")) &&
           make.Wait(60000) == 0;
  }();
  EXPECT_TRUE(made) << ReadWholeFile(folder.Path("make.err"));
  return folder.Path(name);
}
