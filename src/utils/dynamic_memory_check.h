#pragma once
// Release helpers that also clear the caller's pointer, so a block is released only once.

// The byte string belongs to the N2 transport layer above; this layer only names it.
struct tagbstring;
typedef struct tagbstring* bstring;

// Releases the block that *ptr points to (a null block is fine) and sets *ptr to null.
// A null `ptr` is a programming error: the call stack is printed and the process ends with 1.
void free_wrapper(void** ptr);

// Destroys the byte string *pb points to, if any, and sets *pb to none; safe to repeat.
// Defined with the byte string itself (n2_transport/bstrlib.cpp), so that this layer needs
// nothing of the layer that owns the type.
void bdestroy_wrapper(bstring* pb);
