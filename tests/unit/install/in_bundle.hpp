// Tool lookup starts beside the running executable. Tests that run the fake
// device tools therefore run again inside a bundle laid out like the shipped
// one (a copy of this test program with the fakes in its tools folder).
#pragma once

namespace tamrisk::test {

// True in the copy that runs inside the bundle.
bool inside_bundle();

// Runs the current test in a copy of this program inside a fresh bundle with
// the fake ideviceinstaller, idevice_id and ideviceinfo, and fails the current
// test when it fails there.
void rerun_in_bundle();

}  // namespace tamrisk::test

#define TAMRISK_RUN_IN_BUNDLE()                  \
  do {                                           \
    if (!::tamrisk::test::inside_bundle()) {     \
      ::tamrisk::test::rerun_in_bundle();        \
      return;                                    \
    }                                            \
  } while (0)
