// Upload layer internals: the content type of a file part, guessed from the file's name.
#pragma once

// libcurl's guess for a part that it reads by path, from the name's extension in any letter
// case; "application/octet-stream" for any other name, and for null. The text is static.
const char* Tarvo_ContentType_Guess(const char* path);
