// Placeholder unit so the library target exists before the runtime lands.
