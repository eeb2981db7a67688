"""QuelmDB quick start: open a database in a folder, write memories, read them back, reopen."""
import tempfile

import quelmdb_py

print(f"QuelmDB {quelmdb_py.__version__}")

with tempfile.TemporaryDirectory() as folder:
    with quelmdb_py.connect(folder) as db:
        db.put("notes", "tea", "Green tea is best brewed below boiling.",
               metadata={"topic": "kitchen"}, vector=[0.9, 0.1, 0.0])
        db.put_batch([
            {"namespace": "notes", "key": "bread", "payload": "Sourdough needs a lively starter.",
             "metadata": {"topic": "kitchen"}, "vector": [0.7, 0.3, 0.0]},
            {"namespace": "notes", "key": "bike", "payload": "Oil the chain every few hundred km.",
             "metadata": {"topic": "garage"}, "vector": [0.0, 0.2, 0.9]},
        ])
        print("stored:", db.count("notes"))

    # Everything written before the close is on disk.
    with quelmdb_py.connect(folder) as db:
        tea = db.memory.get("notes", "tea")
        print(f"{tea.key}: {tea.payload} (version {tea.version})")
        page = db.memory.list("notes", limit=10)
        print("keys:", sorted(record.key for record in page))
        print("kitchen notes:", db.count("notes", {"topic": "kitchen"}))
