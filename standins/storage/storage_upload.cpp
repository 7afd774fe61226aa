#include "standins/storage/storage_upload.h"

#include <cstdint>
#include <ctime>

namespace standin {

namespace {

// What a request may make the server hold before its token is checked: the form's plain fields
// (their names, file names, content types and values together) may take kFieldBytesLimit; past
// that the body is read no further and the upload is refused with 413.
constexpr std::size_t kFieldBytesLimit = 64 * 1024;
constexpr std::size_t kPartLimit = 256;  // form parts recorded for one request

const FormPart* FindPart(const std::vector<FormPart>& parts, const char* name) {
  for (const FormPart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

// Counts count more bytes of plain fields; false (and the form too large) past the limit.
bool Keep(UploadReceiver& upload, std::size_t count) {
  if (count > kFieldBytesLimit - upload.fieldBytes) {
    upload.fieldsTooLarge = true;
    return false;
  }
  upload.fieldBytes += count;
  return true;
}

// The "file" part begins: the token and the key have arrived, so the upload is checked now and
// the file is written while it arrives.
void BeginFilePart(UploadReceiver& upload) {
  if (upload.sawFile) {
    upload.Refuse(400, "more than one file part");
    return;
  }
  upload.sawFile = true;
  const FormPart* token = FindPart(upload.parts, "token");
  if (token == nullptr) return upload.Refuse(400, "missing token");
  TokenScope scope;
  const Verdict verdict = CheckToken(token->content, upload.options.secret,
                                     static_cast<std::int64_t>(std::time(nullptr)), &scope);
  if (verdict.status != 200) return upload.Refuse(verdict.status, verdict.error);
  if (const FormPart* key = FindPart(upload.parts, "key"); key != nullptr) {
    upload.hasKey = true;
    upload.key = key->content;
    if (!IsSafeKey(upload.key)) return upload.Refuse(400, "invalid key");
  }
  if (scope.hasKey && (!upload.hasKey || upload.key != scope.key)) {
    return upload.Refuse(403, "key doesn't match the token's scope");
  }
  if (upload.options.rootDir.empty()) return upload.Refuse(500, "no storage root");
  upload.bucketDir = upload.options.rootDir + "/" + scope.bucket;
  upload.directory = upload.bucketDir;
  if (const std::size_t slash = upload.key.rfind('/'); upload.hasKey && slash != std::string::npos) {
    upload.directory += '/';
    upload.directory.append(upload.key, 0, slash);
  }
  if (upload.store && !upload.file.Open(upload.directory)) upload.Refuse(500, "cannot store the file");
}

}  // namespace

bool UploadReceiver::BeginPart(const std::string& name, const std::string& filename,
                               const std::string& contentType) {
  EndParts();
  if (parts.size() >= kPartLimit) {
    tooManyParts = true;
    return true;  // read on; the part is counted in bodyBytes only
  }
  if (!Keep(*this, name.size() + filename.size() + contentType.size())) return false;
  parts.push_back(FormPart{name, filename, contentType, {}, 0, {}});
  current = &parts.back();
  if (name == "file" && isUpload) BeginFilePart(*this);
  return true;
}

bool UploadReceiver::PartData(const char* data, std::size_t length) {
  if (current == nullptr) return true;
  current->size += length;
  digest.Update(data, length);
  if (current->name == "file") {
    if (file.IsOpen() && !writeFailed && !file.Write(data, length)) writeFailed = true;
    return true;
  }
  if (!Keep(*this, length)) return false;  // the body is read no further
  current->content.append(data, length);
  return true;
}

void UploadReceiver::EndParts() {
  if (current != nullptr) current->sha256 = digest.FinishHex();
  current = nullptr;
}

void UploadReceiver::BareData(const char* data, std::size_t length) {
  if (options.sink) digest.Update(data, length);
}

Answer UploadAnswer(UploadReceiver& upload, bool bodyRead, bool multipart) {
  Answer answer;
  if (upload.options.sink && bodyRead && !multipart) {
    answer.body =
        JsonUploadReply(upload.digest.FinishHex(), "");  // a bare body, timed against the same server
    return answer;
  }
  const FormPart* file = FindPart(upload.parts, "file");
  if (upload.fieldsTooLarge) {
    upload.Refuse(413, "form fields too large");
  } else if (!bodyRead) {
    upload.Refuse(400, "malformed or incomplete form");
  } else if (!multipart) {
    upload.Refuse(400, "expected a multipart/form-data body");
  } else if (upload.tooManyParts) {
    upload.Refuse(400, "too many form parts");
  } else if (!upload.sawFile || file == nullptr) {
    upload.Refuse(400, "missing file part");
  } else if (upload.writeFailed) {
    upload.Refuse(500, "cannot store the file");
  }
  if (upload.verdict.status == 200) {
    const std::string key = upload.hasKey ? upload.key : file->sha256;
    if (upload.options.sink) {
      answer.body = JsonUploadReply(file->sha256, key);
    } else if (!upload.file.Commit(upload.bucketDir + "/" + key)) {
      upload.Refuse(500, "cannot store the file");
    } else {
      answer.body = JsonUploadReply(file->sha256, key);
    }
  }
  if (upload.verdict.status != 200) {
    answer.status = upload.verdict.status;
    answer.body = JsonError(upload.verdict.error);
  }
  return answer;
}

}  // namespace standin
