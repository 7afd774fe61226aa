// The start-up step of the test variant tarvo-upload-testhosts (see test_hosts.cpp).
#pragma once

// Points the service hosts at the stand-ins named by TARVO_TEST_UC_HOSTS and TARVO_TEST_UP_HOST.
void UseTestHostsFromEnvironment();
