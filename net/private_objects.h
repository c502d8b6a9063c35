#pragma once

#include <sys/stat.h>

// The named objects in /dev/shm that two processes of one user share, where
// any user may make an object under any name: only an object that is this
// user's own and that nobody else may open is used, since another user could
// read or forge what it carries.

// How an open of a named object treats its name.
enum class NameUse {
  CreateOrOpen, // make the object, or open it when it exists
  CreateNew,    // make the object; an old one of this user is replaced, anyone else's refused
  OpenExisting, // open the object; fail when there is none
};

// Opens the shared-memory object of the POSIX name ("/name") for reading and
// writing, or makes it (mode 0600, no bytes yet) as use says: a descriptor,
// with *fresh true when this call made it and *st its status; or -1 with
// *error set (an errno value; EACCES for an object that is not this user's
// own or that others may open). A name that is a symbolic link is not
// followed.
int openPrivateObject(const char *posixName, NameUse use, bool *fresh, struct stat *st, int *error);
