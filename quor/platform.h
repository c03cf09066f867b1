// quor/platform.h - the platform module: the executable's directory, the
// working directory and whole-file loading (quor/files.h), a directory watcher
// over Linux inotify (quor/watcher.h), a watcher of a whole tree
// (quor/tree_watcher.h) and X11 key translation (quor/keys.h). Each of those
// headers says what its declarations promise; a program that needs one
// service may include its header alone.
//
// Threading: the path buffers are per thread; the working directory is per
// process. A watcher and its results belong to one thread at a time; only
// `StopWatcher` and `StopTree` may be called from another. The key functions
// are pure.
#pragma once

#include "quor/alloc.h"
#include "quor/base.h"
#include "quor/files.h"
#include "quor/keys.h"
#include "quor/tree_watcher.h"
#include "quor/util.h"
#include "quor/watcher.h"
