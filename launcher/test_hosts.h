// The start-up step of the test variant tarvo-upload-testhosts (see test_hosts.cpp).
#pragma once

// Takes the settings that the TARVO_TEST_* variables of the environment name (each variable and
// its meaning are listed at the top of test_hosts.cpp): the service hosts, the CA file and the
// three limits a test may shorten (the region query's whole time, an upload's stall time and the
// connect time).
void UseTestHostsFromEnvironment();
