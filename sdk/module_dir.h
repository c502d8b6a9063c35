#pragma once

#include <string>

// Folder helpers of the two libraries that carry the renderer binding.

// The folder part of a path: everything before the last '/' or '\', without that
// separator ("/a/b/file.so" gives "/a/b", "/a/b/" gives "/a/b", a bare file name
// gives ""). The root folder stays "/".
std::string folderOfPath(const std::string &path);

// The folder of the library (or program) that contains this code, not the
// host's: the plug-in and the bridge find their own files beside themselves.
std::string getModuleDir();

// The process working folder; empty when the system cannot tell.
std::string getCurrentDir();

// Changes the process working folder; failure is not reported, callers that
// must know compare with getCurrentDir.
void setCurrentDir(const std::string &path);
