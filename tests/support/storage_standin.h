// The storage stand-in for one test: a temporary storage root and a server on 127.0.0.1 with a
// port of its own, stopped and removed with the object.
#pragma once

#include <string>

#include "standins/storage/storage_server.h"
#include "tests/support/temp_dir.h"

struct RunningStandin {
  // Fills options.rootDir with the temporary root; throws when the server can't start.
  explicit RunningStandin(standin::Options options = {});

  std::string Url(const std::string& path = "") const { return server.Url() + path; }

  TempDir root;
  standin::StorageServer server;
};

// A scripted answer for the stand-in's fault queue: this status with this body.
standin::Fault ScriptedAnswer(int status, std::string body = "{\"error\":\"scripted\"}",
                              std::string contentType = "application/json");
