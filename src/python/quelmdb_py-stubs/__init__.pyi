# Type stubs of the quelmdb_py extension module. Classes that are not module attributes (the
# sub-clients, the page iterator) appear under private names: they are reached only through
# `Client` properties and iteration. The dicts the methods return are TypedDicts with their
# keys in the order the module inserts them; they exist for type checkers only (import them
# under `if typing.TYPE_CHECKING:`).
from datetime import datetime
from typing import (
    Any,
    Iterator,
    Mapping,
    Literal,
    Optional,
    Protocol,
    Sequence,
    SupportsFloat,
    TypedDict,
    Union,
    final,
    overload,
    type_check_only,
)

from typing_extensions import Buffer, Required, TypeAlias

__all__ = [
    "Client",
    "Vector",
    "VectorIter",
    "SearchHit",
    "Record",
    "ListResult",
    "connect",
    "Error",
    "NotFoundError",
    "ValidationError",
    "CorruptError",
    "StorageError",
    "ConflictError",
    "UnsupportedError",
    "ResourceLimitError",
    "BusyError",
    "NoVectorError",
    "TimeoutError",
    "__version__",
]

__version__: str

# --- argument and value types ------------------------------------------------------------------
#
# Dict arguments (metadata, filters, fields, sparse vectors) must be dicts at run time (or of a
# dict subclass; another mapping is refused with TypeError). They are typed as Mappings so that
# a dict of narrower values, say dict[str, str], fits where metadata values are asked for.

# A file system path: a str (bytes and path objects are refused with TypeError).
_Path: TypeAlias = str
# A metadata value: str, int, float, bool, a timezone-aware datetime (handed out in UTC), a
# list of one of these, or None.
_Value: TypeAlias = Union[
    str, int, float, bool, datetime, list[str], list[int], list[float], list[bool], list[datetime], None
]
# A filter of delete_by_filter and count: a field to a value it must equal, or to operators.
_FilterOp: TypeAlias = Literal["$eq", "$neq", "$gt", "$gte", "$lt", "$lte"]
_Filters: TypeAlias = Mapping[str, Union[_Value, Mapping[_FilterOp, _Value]]]
_Metadata: TypeAlias = Mapping[str, _Value]
# A dense vector argument: a sequence of numbers, a one-dimensional buffer of 32- or 64-bit
# floats (a NumPy array), or a `Vector`.
_VectorIn: TypeAlias = Union[Sequence[SupportsFloat], Buffer, Vector]
# Several vectors: a sequence of them, or a two-dimensional buffer (a NumPy matrix).
_VectorsIn: TypeAlias = Union[Sequence[_VectorIn], Buffer]
# A dense vector as read from a record: a float32 NumPy array when NumPy can be imported, a
# `Vector` otherwise. Which one is decided where the module runs, so no type is given here.
_VectorOut: TypeAlias = Any
# A sparse vector: weight by dimension id (an unsigned 32-bit int).
_Sparse: TypeAlias = Mapping[int, float]
_DistanceMetric: TypeAlias = Literal["cosine", "euclidean"]
_SearchMethod: TypeAlias = Literal["hnsw", "ivf", "flat", "scann"]
_Direction: TypeAlias = Literal["Forward", "Reverse", "Both"]
_Tier: TypeAlias = Literal["Hot", "Cold"]
_ConfidenceClass: TypeAlias = Literal["Asserted", "Derived"]

@type_check_only
class ValidWindow(TypedDict):
    from_ms: int
    to_ms: int

# One record of put_batch: "key" is required; "namespace" defaults to "default".
@type_check_only
class BatchRecord(TypedDict, total=False):
    namespace: str
    key: Required[str]
    payload: str
    metadata: _Metadata
    vector: _VectorIn
    ttl_ms: int
    sparse_vector: _Sparse

# One request of search_batch_requests as a dict; an object with attributes of these names
# serves as well (`_SearchRequestObject`).
@type_check_only
class SearchRequest(TypedDict, total=False):
    namespace: Required[str]
    query_vector: _VectorIn
    filters: _Metadata
    query_sparse: _Sparse
    text_query: str
    top_k: int
    distance_metric: _DistanceMetric
    explain: bool
    method: Optional[_SearchMethod]
    exclude_superseded: bool
    include_quarantined: bool
    min_confidence: float
    as_of_ms: int
    valid_window: ValidWindow

@type_check_only
class _SearchRequestObject(Protocol):
    @property
    def namespace(self) -> str: ...

# --- result dicts ------------------------------------------------------------------------------

# A node as get_node and recover_archived_nodes return it; edges are (target, label, weight).
@type_check_only
class NodeDict(TypedDict):
    id: int
    confidence_score: float
    importance: float
    hits: int
    last_accessed: int
    epoch: int
    tier: _Tier
    is_alive: bool
    vector: Optional[list[float]]
    vector_dims: int
    fields: dict[str, _Value]
    edges: list[tuple[int, str, float]]

@type_check_only
class Bm25Term(TypedDict):
    token: str
    tf: int
    df: int
    doc_len: int
    contribution: float

@type_check_only
class ExplainedHit(TypedDict):
    identity: str
    score: float
    snippet: Optional[str]
    matched_tokens: list[str]
    matched_phrases: list[str]
    bm25_terms: list[Bm25Term]
    rrf_text_rank: Optional[int]
    rrf_vector_rank: Optional[int]

@type_check_only
class FusionReport(TypedDict):
    text_candidates: int
    vector_candidates: int
    fused_candidates: int
    rrf_k: int

@type_check_only
class SearchExplanation(TypedDict):
    route: str
    hits: list[ExplainedHit]
    fusion_report: Optional[FusionReport]

# query_structured: a read or a write, told apart by "kind"; node ids as decimal str.
@type_check_only
class QueryNode(TypedDict):
    id: str
    tier: _Tier
    confidence: float
    hits: int

@type_check_only
class QueryRead(TypedDict):
    kind: Literal["read"]
    nodes: list[QueryNode]

@type_check_only
class QueryWrite(TypedDict):
    kind: Literal["write"]
    affected_nodes: int
    message: str
    node_id: Optional[str]

@type_check_only
class Capabilities(TypedDict):
    profile: Literal["PERFORMANCE"]
    read_only: bool
    persistence: bool
    vector_search: bool
    iql_queries: bool

# The capabilities, then seven of the operational metrics.
@type_check_only
class HardwareProfile(Capabilities):
    process_rss_bytes: int
    process_virtual_bytes: int
    hnsw_nodes_count: int
    hnsw_logical_bytes: int
    mmap_resident_bytes: Optional[int]
    volatile_cache_entries: int
    volatile_cache_cap_bytes: int

@type_check_only
class OperationalMetrics(TypedDict):
    startup_ms: int
    wal_replay_ms: int
    wal_records_replayed: int
    ann_rebuild_ms: int
    ann_rebuild_scanned_nodes: int
    derived_rebuild_ms: int
    text_index_rebuild_ms: int
    text_postings_written: int
    text_index_repairs: int
    text_lexical_queries: int
    text_lexical_query_ms: int
    text_candidates_scored: int
    text_consistency_audits: int
    text_consistency_audit_failures: int
    hybrid_query_ms: int
    hybrid_candidates_fused: int
    planner_hybrid_queries: int
    planner_text_only_queries: int
    planner_vector_only_queries: int
    records_exported: int
    records_imported: int
    import_errors: int
    derived_prefix_scans: int
    derived_full_scan_fallbacks: int
    process_rss_bytes: int
    process_virtual_bytes: int
    hnsw_nodes_count: int
    hnsw_logical_bytes: int
    mmap_resident_bytes: Optional[int]
    volatile_cache_entries: int
    volatile_cache_cap_bytes: int
    jemalloc_allocated_bytes: None
    jemalloc_active_bytes: None
    jemalloc_metadata_bytes: None
    jemalloc_resident_bytes: None
    jemalloc_mapped_bytes: None
    jemalloc_retained_bytes: None
    # Vector searches by the index route that served them.
    index_routing_hnsw: int
    index_routing_ivf: int
    index_routing_flat: int
    # The background linking of the nodes an open registered without links.
    deferred_links_waiting: int
    deferred_links_ms: int

# rebuild_index and reindex_hnsw_from_text.
@type_check_only
class IndexRebuildReport(TypedDict):
    scanned_nodes: int
    indexed_vectors: int
    skipped_tombstones: int
    duration_ms: int
    derived_rebuild_ms: int
    index_path: str
    success: bool

@type_check_only
class TextIndexRepairReport(TypedDict):
    record_count: int
    posting_entries: int
    doc_stats_entries: int
    term_stats_entries: int
    namespace_stats_entries: int
    duration_ms: int
    success: bool

@type_check_only
class TextIndexAuditReport(TypedDict):
    schema_version: int
    tokenizer: str
    tokenizer_version: int
    key_format: str
    namespace_filter: Optional[str]
    namespaces_audited: list[str]
    records_scanned: int
    expected_entries: int
    actual_entries: int
    missing_entries: int
    unexpected_entries: int
    value_mismatches: int
    unreadable_entries: int
    mismatches: int
    deep_audit: bool
    position_errors: int
    tf_errors: int
    df_errors: int
    doc_len_errors: int
    logical_corruptions: int
    state_valid: bool
    state_status: str
    duration_ms: int
    passed: bool
    status: str

@type_check_only
class ExportReport(TypedDict):
    records_exported: int
    namespaces: list[str]
    path: str
    duration_ms: int

@type_check_only
class ImportFailure(TypedDict):
    line: int
    reason: str

@type_check_only
class ImportFileReport(TypedDict):
    inserted: int
    updated: int
    skipped: int
    errors: int
    duration_ms: int
    failures: list[ImportFailure]

@type_check_only
class BulkImportReport(TypedDict):
    total_records: int
    batches_committed: int
    duration_ms: int

@type_check_only
class _ArrayInterface(TypedDict):
    shape: tuple[int]
    typestr: Literal["<f4"]
    data: bytes
    version: int

# The methods each sub-client forwards to the `Client` method of the same name, declared once:
# `Client` has them all, a sub-client its group. The module declares a forwarder to take any
# arguments; the `Client` method binds them.
@type_check_only
class _MemoryMethods:
    def put(
        self,
        namespace: str,
        key: str,
        payload: str,
        metadata: Optional[_Metadata] = None,
        vector: Optional[_VectorIn] = None,
        ttl_ms: Optional[int] = None,
        sparse_vector: Optional[_Sparse] = None,
    ) -> Record: ...
    def put_batch(self, records: Sequence[BatchRecord]) -> list[Record]: ...
    def put_batch_raw(
        self,
        vectors: _VectorsIn,
        keys: Sequence[str],
        payloads: Optional[Sequence[str]] = None,
        metadatas: Optional[Sequence[Optional[_Metadata]]] = None,
        namespaces: Optional[Sequence[str]] = None,
        ttls: Optional[Sequence[Optional[int]]] = None,
    ) -> list[Record]: ...
    def delete_by_filter(self, namespace: str, filters: _Filters) -> int: ...
    def count(self, namespace: str, filters: Optional[_Filters] = None) -> int: ...
    def similar_to_key(self, namespace: str, key: str, top_k: int = 10) -> list[SearchHit]: ...
    def search(
        self,
        namespace: str,
        query_vector: _VectorIn,
        filters: Optional[_Metadata] = None,
        text_query: Optional[str] = None,
        top_k: int = 10,
        distance_metric: Optional[_DistanceMetric] = None,
        method: Optional[_SearchMethod] = None,
        explain: bool = False,
        exclude_superseded: bool = False,
        query_sparse: Optional[_Sparse] = None,
        min_confidence: Optional[float] = None,
        as_of_ms: Optional[int] = None,
        valid_window: Optional[ValidWindow] = None,
        include_quarantined: bool = False,
    ) -> list[SearchHit]: ...
    def search_multi(
        self,
        namespaces: Sequence[str],
        query_vector: _VectorIn,
        filters: Optional[_Metadata] = None,
        text_query: Optional[str] = None,
        top_k: int = 10,
        distance_metric: Optional[_DistanceMetric] = None,
        explain: bool = False,
        exclude_superseded: bool = False,
        query_sparse: Optional[_Sparse] = None,
        min_confidence: Optional[float] = None,
        as_of_ms: Optional[int] = None,
        valid_window: Optional[ValidWindow] = None,
        include_quarantined: bool = False,
    ) -> list[SearchHit]: ...
    def search_vector(self, vector: _VectorIn, top_k: int = 10) -> list[tuple[int, float]]: ...
    def search_batch(self, vectors: _VectorsIn, top_k: int = 10) -> list[list[tuple[int, float]]]: ...
    def search_batch_requests(
        self, requests: Sequence[Union[SearchRequest, _SearchRequestObject]], top_k: int = 10
    ) -> list[list[SearchHit]]: ...
    def explain_memory_search(
        self,
        namespace: str,
        query_vector: _VectorIn,
        filters: Optional[_Metadata] = None,
        text_query: Optional[str] = None,
        top_k: int = 10,
        distance_metric: Optional[_DistanceMetric] = None,
        query_sparse: Optional[_Sparse] = None,
    ) -> SearchExplanation: ...
    def supersede(self, namespace: str, old_key: str, new_key: str) -> None: ...
    def generate_snippet(self, payload: str, text_query: str, with_highlighting: bool = False) -> Optional[str]: ...
    def purge_expired(self) -> int: ...
    def list_namespaces(self) -> list[str]: ...

@type_check_only
class _GraphMethods:
    def insert_node(
        self, id: int, content: str, vector: _VectorIn, fields: Optional[_Metadata] = None
    ) -> None: ...
    def get_node(self, id: int) -> Optional[NodeDict]: ...
    def delete_node(self, id: int, reason: str = "manual deletion") -> None: ...
    def add_edge(
        self,
        source_id: int,
        target_id: int,
        label: str,
        weight: Optional[float] = None,
        created_at_ms: Optional[int] = None,
    ) -> None: ...
    def graph_bfs(self, roots: Sequence[int], max_depth: int = 999999, direction: _Direction = "Forward") -> list[int]: ...
    def graph_bfs_filtered(
        self,
        roots: Sequence[int],
        max_depth: int = 999999,
        direction: _Direction = "Forward",
        labels: Optional[Sequence[int]] = None,
        time_range: Optional[tuple[int, int]] = None,
    ) -> list[int]: ...
    def graph_dfs(self, roots: Sequence[int], max_depth: int = 999999, direction: _Direction = "Forward") -> list[int]: ...
    def graph_topological_sort(self, roots: Sequence[int]) -> list[int]: ...
    def graph_is_dag(self, roots: Sequence[int]) -> bool: ...
    def graph_page_rank(
        self, roots: Sequence[int], max_iterations: int = 100, damping: float = 0.85, tolerance: float = 1e-6
    ) -> dict[int, float]: ...
    def graph_degree_centrality(self, roots: Sequence[int]) -> dict[int, tuple[int, int]]: ...

@type_check_only
class _SystemMethods:
    def capabilities(self) -> Capabilities: ...
    def hardware_profile(self) -> HardwareProfile: ...
    def operational_metrics(self) -> OperationalMetrics: ...
    def deferred_links_waiting(self) -> int: ...
    def query(self, iql_query: str) -> str: ...
    def query_structured(self, iql_query: str) -> Union[QueryRead, QueryWrite]: ...
    def flush(self) -> None: ...
    def compact_wal(self) -> None: ...
    def compact_layout(self) -> int: ...
    def rebuild_index(self) -> IndexRebuildReport: ...
    def reindex_hnsw_from_text(self, namespace: str, page_size: int = 1000) -> IndexRebuildReport: ...
    def repair_text_index(self) -> TextIndexRepairReport: ...
    def audit_text_index(self, namespace: Optional[str] = None, deep: bool = False) -> TextIndexAuditReport: ...
    def export_namespace(self, path: _Path, namespace: str) -> ExportReport: ...
    def export_all(self, path: _Path) -> ExportReport: ...
    def import_file(self, path: _Path) -> ImportFileReport: ...
    def bulk_import(self, path: _Path) -> BulkImportReport: ...
    def bulk_import_bytes(self, data: bytes) -> BulkImportReport: ...
    def close(self) -> None: ...

@type_check_only
class _WikiMethods:
    def recover_archived_nodes(self, summary_id: str) -> list[NodeDict]: ...

@final
class Client(_MemoryMethods, _GraphMethods, _SystemMethods, _WikiMethods):
    def __new__(
        cls,
        db_path: _Path,
        memory_limit_bytes: Optional[int] = None,
        read_only: bool = False,
        backend: Optional[Literal["memory", "rocksdb"]] = None,
    ) -> Client: ...
    def __enter__(self) -> Client: ...
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> None: ...
    @property
    def memory(self) -> _MemoryClient: ...
    @property
    def graph(self) -> _GraphClient: ...
    @property
    def system(self) -> _SystemClient: ...
    @property
    def wiki(self) -> _WikiClient: ...

def connect(
    path: _Path,
    memory_limit: Optional[int] = None,
    read_only: bool = False,
    backend: Optional[Literal["memory", "rocksdb"]] = None,
) -> Client: ...

@final
class _MemoryClient(_MemoryMethods):
    def get(self, namespace: str, key: str) -> Optional[Record]: ...
    def list(
        self,
        namespace: str,
        filters: Optional[_Metadata] = None,
        limit: int = 100,
        cursor: Optional[int] = None,
        exclude_superseded: bool = False,
        as_of_ms: Optional[int] = None,
        valid_window: Optional[ValidWindow] = None,
        include_quarantined: bool = False,
        min_confidence: Optional[float] = None,
    ) -> ListResult: ...
    def delete(self, namespace: str, key: str) -> bool: ...

@final
class _GraphClient(_GraphMethods): ...

@final
class _SystemClient(_SystemMethods): ...

@final
class _WikiClient(_WikiMethods): ...

@final
class Vector:
    def __new__(cls, data: _VectorIn) -> Vector: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> float: ...
    def __iter__(self) -> VectorIter: ...
    def __getstate__(self, /) -> list[float]: ...
    def __setstate__(self, state: Sequence[float], /) -> None: ...
    @property
    def __array_interface__(self) -> _ArrayInterface: ...

@final
class VectorIter:
    def __iter__(self) -> VectorIter: ...
    def __next__(self) -> float: ...

@final
class Record:
    @property
    def namespace(self) -> str: ...
    @property
    def key(self) -> str: ...
    @property
    def payload(self) -> str: ...
    @property
    def metadata(self) -> dict[str, _Value]: ...
    @property
    def vector(self) -> Optional[_VectorOut]: ...
    @property
    def created_at_ms(self) -> int: ...
    @property
    def updated_at_ms(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def node_id(self) -> int: ...
    @property
    def expires_at_ms(self) -> Optional[int]: ...
    @property
    def superseded_by(self) -> Optional[str]: ...
    @property
    def superseded_at_ms(self) -> Optional[int]: ...
    @property
    def confidence_class(self) -> _ConfidenceClass: ...
    @property
    def confidence(self) -> float: ...
    @property
    def last_validated_at_ms(self) -> Optional[int]: ...
    @property
    def derived_from(self) -> list[str]: ...
    @property
    def valid_at_ms(self) -> int: ...
    @property
    def invalid_at_ms(self) -> Optional[int]: ...
    @property
    def quarantined_at_ms(self) -> Optional[int]: ...
    @property
    def quarantine_reason(self) -> Optional[str]: ...
    @property
    def quarantined_by(self) -> Optional[str]: ...
    @property
    def quarantine_review_due_ms(self) -> Optional[int]: ...
    # rec["key"] reads the property of that name.
    @overload
    def __getitem__(self, key: Literal["namespace", "key", "payload"], /) -> str: ...
    @overload
    def __getitem__(self, key: Literal["metadata"], /) -> dict[str, _Value]: ...
    @overload
    def __getitem__(self, key: Literal["vector"], /) -> Optional[_VectorOut]: ...
    @overload
    def __getitem__(
        self, key: Literal["created_at_ms", "updated_at_ms", "version", "node_id", "valid_at_ms"], /
    ) -> int: ...
    @overload
    def __getitem__(
        self,
        key: Literal[
            "expires_at_ms",
            "superseded_at_ms",
            "last_validated_at_ms",
            "invalid_at_ms",
            "quarantined_at_ms",
            "quarantine_review_due_ms",
        ],
        /,
    ) -> Optional[int]: ...
    @overload
    def __getitem__(self, key: Literal["superseded_by", "quarantine_reason", "quarantined_by"], /) -> Optional[str]: ...
    @overload
    def __getitem__(self, key: Literal["confidence_class"], /) -> _ConfidenceClass: ...
    @overload
    def __getitem__(self, key: Literal["confidence"], /) -> float: ...
    @overload
    def __getitem__(self, key: Literal["derived_from"], /) -> list[str]: ...
    @overload
    def __getitem__(self, key: str, /) -> object: ...

@final
class SearchHit:
    @property
    def namespace(self) -> str: ...
    @property
    def key(self) -> str: ...
    @property
    def payload(self) -> str: ...
    @property
    def metadata(self) -> dict[str, _Value]: ...
    @property
    def vector(self) -> Optional[_VectorOut]: ...
    @property
    def score(self) -> float: ...
    @property
    def id(self) -> int: ...
    @property
    def created_at_ms(self) -> int: ...
    @property
    def updated_at_ms(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def node_id(self) -> int: ...
    @property
    def expires_at_ms(self) -> Optional[int]: ...
    @property
    def superseded_by(self) -> Optional[str]: ...
    @property
    def superseded_at_ms(self) -> Optional[int]: ...
    @property
    def confidence_class(self) -> _ConfidenceClass: ...
    @property
    def confidence(self) -> float: ...
    @property
    def last_validated_at_ms(self) -> Optional[int]: ...
    @property
    def derived_from(self) -> list[str]: ...
    @property
    def valid_at_ms(self) -> int: ...
    @property
    def invalid_at_ms(self) -> Optional[int]: ...
    @property
    def quarantined_at_ms(self) -> Optional[int]: ...
    @property
    def quarantine_reason(self) -> Optional[str]: ...
    @property
    def quarantined_by(self) -> Optional[str]: ...
    @property
    def quarantine_review_due_ms(self) -> Optional[int]: ...
    @property
    def __array_interface__(self) -> _ArrayInterface: ...

@final
class ListResult:
    @property
    def records(self) -> list[Record]: ...
    @property
    def total_count(self) -> int: ...
    @property
    def next_cursor(self) -> Optional[int]: ...
    def __len__(self) -> int: ...
    # page[i] is the i-th record; page["records"] and the others read the property.
    @overload
    def __getitem__(self, key: int, /) -> Record: ...
    @overload
    def __getitem__(self, key: Literal["records"], /) -> list[Record]: ...
    @overload
    def __getitem__(self, key: Literal["total_count"], /) -> int: ...
    @overload
    def __getitem__(self, key: Literal["next_cursor"], /) -> Optional[int]: ...
    @overload
    def __getitem__(self, key: str, /) -> object: ...
    def __iter__(self) -> _ListResultIter: ...

@final
class _ListResultIter(Iterator[Record]):
    def __iter__(self) -> _ListResultIter: ...
    def __next__(self) -> Record: ...

class Error(RuntimeError):
    code: str
    retriable: bool
    hint: Optional[str]

class NotFoundError(Error): ...
class ValidationError(Error): ...
class CorruptError(Error): ...
class StorageError(Error): ...
class ConflictError(Error): ...
class UnsupportedError(Error): ...
class ResourceLimitError(Error): ...
class BusyError(Error): ...
class NoVectorError(Error): ...
class TimeoutError(Error): ...
