"""QuelmDB quick start: import the module and show what it is."""
import quelmdb_py

print(f"QuelmDB {quelmdb_py.__version__}")
