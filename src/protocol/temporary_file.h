// The reception's own temporary file.
//
// Every reception writes a file that it has just created, never one that was there: not a
// leftover of an earlier reception, not a symbolic or hard link planted under the name, not the
// file of another receiver at work in the same directory. The file is locked for as long as it
// is open, which tells a live receiver's file from a leftover. Of the names "-TMPFILE.$$$",
// "-TMPFILE.$$1" ... "-TMPFILE.$$9", "-TMPFILE.$10" ... "-TMPFILE.$99" the first one that no live
// receiver holds is taken, a leftover under it removed first, so a reception that fails leaves
// its data under the first name whenever it had that to itself.
#pragma once

#include <string>
#include <string_view>

namespace brivo {

// Creates and locks a temporary file of the current directory and puts its name in `name`.
// Returns its handle (open to read and write), or -1 with `name` holding the name that could not
// be created and `why` the reason, a sentence for the console: the directory refuses a new file
// (the system's reason), or something other than an ordinary file (a directory, a symbolic link)
// stands under a name that would have been taken, or every name is held. Closing the handle
// ends the lock; the file stays.
int create_temporary_file(std::string& name, std::string& why);

// Whether the name is one that create_temporary_file may take.
bool is_temporary_file_name(std::string_view name);

}  // namespace brivo
