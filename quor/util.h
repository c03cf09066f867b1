// quor/util.h - the containers and byte services: intrusive linked lists
// (quor/lists.h), byte helpers and views (quor/bytes.h), scratch formatting
// (quor/format.h), XXH64 hashing (quor/xxhash.h) and the arena hash table
// (quor/table.h). Each of those headers says what its declarations promise.
//
// Threading: `Scratchf` uses the calling thread's scratch arena and hashing the
// calling thread's hash state, so a stream must not be interleaved with one-shot
// hashing or a table's `Push` on the same thread (`Get` and `Remove` leave the
// state alone). A list or table belongs to one thread at a time.
#pragma once

#include "quor/alloc.h"
#include "quor/base.h"
#include "quor/bytes.h"
#include "quor/format.h"
#include "quor/lists.h"
#include "quor/table.h"
#include "quor/xxhash.h"
