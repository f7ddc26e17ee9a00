/* The native library of the offline world's Linux natives jar: a real, tiny shared object that
   the game stand-in loads from its library path. */
int veltrin_world_native_answer(void) { return 42; }
