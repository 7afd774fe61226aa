// The storage stand-in's upload endpoint, apart from HTTP: the form's parts as they arrive (the
// plain fields kept within their limits, the token and the key checked when the file part begins,
// the file written while it arrives) and the answer once the body has been read.
//
// The HTTP side feeds it the parts of a multipart body, or the bytes of a bare one, and asks for
// the answer; a request that is not an upload still has its parts recorded here, and nothing is
// checked or written for it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "standins/storage/storage_crypto.h"
#include "standins/storage/storage_records.h"
#include "standins/storage/storage_rules.h"

namespace standin {

// What one request's form carries and what became of it.
struct UploadReceiver {
  // recordParts: where the parts are recorded (the request's record). checkFile: the file part
  // is checked (the request is an upload). storeFile: the file is also written (not for a
  // scripted answer, nor in sink mode).
  UploadReceiver(const Options& serverOptions, std::vector<FormPart>& recordParts, bool checkFile,
                 bool storeFile)
      : options(serverOptions), parts(recordParts), isUpload(checkFile), store(storeFile) {}

  // A part begins; false when the body is to be read no further.
  bool BeginPart(const std::string& name, const std::string& filename, const std::string& contentType);
  // Bytes of the current part; false when the body is to be read no further.
  bool PartData(const char* data, std::size_t length);
  // The last part has ended.
  void EndParts();
  // Bytes of a body that is not a form (hashed in sink mode only).
  void BareData(const char* data, std::size_t length);

  // Turns the request down (the first refusal is the one answered).
  void Refuse(int status, std::string message) {
    if (verdict.status == 200) verdict = {status, std::move(message)};
  }

  const Options& options;
  std::vector<FormPart>& parts;
  const bool isUpload;
  const bool store;

  Verdict verdict;  // the first refusal, or 200
  bool sawFile = false;
  std::string key;  // the form's key, when hasKey
  bool hasKey = false;
  std::string directory;  // where the file is written
  std::string bucketDir;  // <root>/<bucket>
  IncomingFile file;      // removed when the receiver goes, unless committed
  bool writeFailed = false;
  bool fieldsTooLarge = false;
  bool tooManyParts = false;

  Sha256 digest;                // of the current part, or of a bare body
  FormPart* current = nullptr;  // the part being received (in parts), when it is recorded
  std::size_t fieldBytes = 0;   // kept of the form's plain fields so far
};

// The answer to an upload whose body has been read (bodyRead: to its end; multipart: it was a
// form): the stored file's hash and key, or the refusal. Commits the file when it was stored.
Answer UploadAnswer(UploadReceiver& upload, bool bodyRead, bool multipart);

}  // namespace standin
