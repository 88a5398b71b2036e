# The undo journal keeps its entries in SQLite.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
list(APPEND CORVANE_CORE_LIBS PkgConfig::SQLITE3)
