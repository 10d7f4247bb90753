// The ordered map: an AVL tree in a counted letter, copied at the first change
// while shared; its tree iterator; the context that carries key, value and
// managers into every operation.
#include "KyrVltBaseMap.h"

#include "KyrVltAssert.h"
#include "KyrVltManagers.h"
#include "KyrVltMemoryManager.h"

#include <cstring>
#include <new>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBaseMap";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineRightChild = 113;
constexpr int kLineLeftChild = 115;
constexpr int kLineKeySize = 121;
constexpr int kLineInsertKey = 127;
constexpr int kLineRemoveIterator = 559;
constexpr int kLineReleaseWith = 565;
constexpr int kLineKeyWidth = 589;
constexpr int kLineValueWidth = 590;
constexpr int kLineDestructor = 601;
constexpr int kLineRequireCounted = 637;
constexpr int kLineRequireSharable = 638;
constexpr int kLineNearestRelation = 681;
constexpr int kLineNearestEqual = 685;
constexpr int kLineStackCeiling = 775;
constexpr int kLineShrankCursor = 782;
constexpr int kLineShrankCursorEnd = 787;
constexpr int kLineCopyTree = 808;
constexpr int kLineIsEqual = 846;

namespace {

typedef KyrVltBaseMapNode Node;

// Balance codes in the left pointer's low bits, as signed heights right - left.
constexpr unsigned int kEven = 0, kRight = 1, kLeft = 3;

inline int Tilt(const Node* n) noexcept
{
    const unsigned int b = n->Balance();
    return b == kRight ? 1 : b == kLeft ? -1 : 0;
}
inline void SetTilt(Node* n, int t) noexcept
{
    n->SetBalance(t > 0 ? kRight : t < 0 ? kLeft : kEven);
}

// Nodes come from the Document pool; the few whose items do not fit a pool
// block come from the heap.
constexpr uint64_t kPoolLimit = 2048;
inline KyrVltMemoryManager::Strategy StrategyFor(uint64_t size) noexcept
{
    return size <= kPoolLimit ? KyrVltMemoryManager::Document : KyrVltMemoryManager::Heap;
}

// The double rotations: n leans two levels to one side through its child,
// whose inner grandchild becomes the subtree's root. False after a report.
bool RotateLeftRight(Node*& slot, Node* n, Node* l)
{
    Node* lr = l->Right();
    if (!VLTASSERT_TL(lr, "right()", kLineRightChild)) return false;
    const int t = Tilt(lr);
    l->SetRight(lr->Left());
    n->SetLeft(lr->Right());
    lr->SetLeft(l);
    lr->SetRight(n);
    SetTilt(n, t < 0 ? 1 : 0);
    SetTilt(l, t > 0 ? -1 : 0);
    SetTilt(lr, 0);
    slot = lr;
    return true;
}

bool RotateRightLeft(Node*& slot, Node* n, Node* r)
{
    Node* rl = r->Left();
    if (!VLTASSERT_TL(rl, "left()", kLineLeftChild)) return false;
    const int t = Tilt(rl);
    r->SetLeft(rl->Right());
    n->SetRight(rl->Left());
    rl->SetRight(r);
    rl->SetLeft(n);
    SetTilt(n, t > 0 ? -1 : 0);
    SetTilt(r, t < 0 ? 1 : 0);
    SetTilt(rl, 0);
    slot = rl;
    return true;
}

// After the left subtree of slot grew by one: the rotations of insertion.
// True when slot's subtree grew.
bool LeftGrew(Node*& slot)
{
    Node* n = slot;
    switch (Tilt(n)) {
    case 0:
        SetTilt(n, -1);
        return true;
    case 1:
        SetTilt(n, 0);
        return false;
    default:
        break;
    }
    Node* l = n->Left();
    if (!VLTASSERT_TL(l, "left()", kLineLeftChild)) return false;
    if (Tilt(l) < 0) {
        n->SetLeft(l->Right());
        l->SetRight(n);
        SetTilt(n, 0);
        SetTilt(l, 0);
        slot = l;
    } else {
        RotateLeftRight(slot, n, l);
    }
    return false;
}

bool RightGrew(Node*& slot)
{
    Node* n = slot;
    switch (Tilt(n)) {
    case 0:
        SetTilt(n, 1);
        return true;
    case -1:
        SetTilt(n, 0);
        return false;
    default:
        break;
    }
    Node* r = n->Right();
    if (!VLTASSERT_TL(r, "right()", kLineRightChild)) return false;
    if (Tilt(r) > 0) {
        n->SetRight(r->Left());
        r->SetLeft(n);
        SetTilt(n, 0);
        SetTilt(r, 0);
        slot = r;
    } else {
        RotateRightLeft(slot, n, r);
    }
    return false;
}

// Deletion. RemoveIn walks down to the key (recursion as deep as the tree,
// which AVL balance keeps below 1.45 log2 n) and unlinks its node; a node
// with two children first takes the key and value of its in-order
// predecessor, the rightmost node of its left subtree, and that node is
// unlinked instead (RemoveChildrenIn). On the way back up each level learns
// whether the subtree below it shrank by one and rebalances with the two
// functions below, for the shrunk side:
//   - the node leaned to that side: it is even now, and its subtree shrank;
//   - it was even: it leans to the other side, its height is unchanged, and
//     the walk up stops changing anything;
//   - it leaned to the other side (now off by two): a single rotation raises
//     the sibling when the sibling does not lean inwards (the height shrinks
//     unless the sibling was even), else a double rotation raises the
//     sibling's inner child (the height always shrinks).
// After the left subtree of slot shrank by one: true when slot's subtree
// shrank.
bool LeftShrank(Node*& slot)
{
    Node* n = slot;
    switch (Tilt(n)) {
    case -1:
        SetTilt(n, 0);
        return true;
    case 0:
        SetTilt(n, 1);
        return false;
    default:
        break;
    }
    Node* r = n->Right();
    if (!VLTASSERT_TL(r, "right()", kLineRightChild)) return false;
    const int tr = Tilt(r);
    if (tr >= 0) {
        n->SetRight(r->Left());
        r->SetLeft(n);
        SetTilt(n, tr == 0 ? 1 : 0);
        SetTilt(r, tr == 0 ? -1 : 0);
        slot = r;
        return tr != 0;
    }
    if (!RotateRightLeft(slot, n, r)) return false;
    return true;
}

bool RightShrank(Node*& slot)
{
    Node* n = slot;
    switch (Tilt(n)) {
    case 1:
        SetTilt(n, 0);
        return true;
    case 0:
        SetTilt(n, -1);
        return false;
    default:
        break;
    }
    Node* l = n->Left();
    if (!VLTASSERT_TL(l, "left()", kLineLeftChild)) return false;
    const int tl = Tilt(l);
    if (tl <= 0) {
        n->SetLeft(l->Right());
        l->SetRight(n);
        SetTilt(n, tl == 0 ? -1 : 0);
        SetTilt(l, tl == 0 ? 1 : 0);
        slot = l;
        return tl != 0;
    }
    if (!RotateLeftRight(slot, n, l)) return false;
    return true;
}

// The in-order walk over a letter: an explicit stack of the left spines.
class TreeIterator final : public KyrVltMapIterContext
{
public:
    TreeIterator(KyrVltBaseMapLetter* letter, const KyrVltMapContext& ctx) noexcept
        : m_letter(letter), m_depth(0), m_cur(nullptr), m_keyWidth(ctx.m_keyWidth), m_keyMgr(&ctx.m_keyMgr),
          m_valueMgr(&ctx.ValueMgr)
    {
        letter->Share();
        letter->AddIterator();
        PushSpine(letter->m_root);
    }
    ~TreeIterator() override
    {
        m_letter->RemoveIterator();
        m_letter->ReleaseWith(KyrVltMapContext(*m_keyMgr, *m_valueMgr, m_keyWidth));
    }

    bool Next() override
    {
        if (m_depth == 0) {
            m_cur = nullptr;
            return false;
        }
        m_cur = m_stack[--m_depth];
        PushSpine(m_cur->Right());
        return true;
    }
    void* Value() override
    {
        if (!VLTASSERT_TL(m_cur, "cur", kLineShrankCursor)) return nullptr;
        return m_cur->Value(m_keyWidth);
    }
    void* Key() override
    {
        if (!VLTASSERT_TL(m_cur, "cur", kLineShrankCursorEnd)) return nullptr;
        return m_cur->Key();
    }

private:
    void PushSpine(Node* n)
    {
        for (; n != nullptr; n = n->Left()) {
            const unsigned int ceil = m_depth;
            if (!VLTASSERT_TL(ceil < sizeof(m_stack) / sizeof(*m_stack),
                              "ceil < sizeof(stack)/sizeof(*stack)", kLineStackCeiling))
                return;
            m_stack[m_depth++] = n;
        }
    }

    KyrVltBaseMapLetter* m_letter;
    Node* m_stack[48];
    unsigned int m_depth;
    Node* m_cur;
    uint32_t m_keyWidth;
    const KyrVltCollecManager* m_keyMgr;
    const KyrVltCollecManager* m_valueMgr;
};

// The integer managers whose order the engine applies inline, set when the
// library is loaded.
const KyrVltCollecManager* const s_integerManagers[3] = {&KyrVltDefaultCollecManager<int>::manager(),
                                                         &KyrVltDefaultCollecManager<unsigned int>::manager(),
                                                         &KyrVltDefaultCollecManager<long long>::manager()};

uint32_t KeyKindOf(const KyrVltCollecManager& m) noexcept
{
    for (uint32_t i = 0; i < 3; ++i)
        if (&m == s_integerManagers[i]) return i + 1;
    return 0;
}

template <class T> inline int Order(const void* a, const void* b) noexcept
{
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}

} // namespace

inline int KyrVltMapContext::CompareKeys(const void* a, const void* b) const
{
    switch (m_keyKind) {
    case 1:
        return Order<int32_t>(a, b);
    case 2:
        return Order<uint32_t>(a, b);
    case 3:
        return Order<int64_t>(a, b);
    default:
        return m_keyMgr.Compare(a, b);
    }
}

// --- the letter -----------------------------------------------------------------

void KyrVltBaseMapLetter::ReleaseWith(const KyrVltMapContext& ctx) noexcept
{
    const uint32_t before = m_cRef.load(std::memory_order_relaxed);
    VLTASSERT_TL(m_iterators.load(std::memory_order_relaxed) < before, "iterators < cref", kLineReleaseWith);
    if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ctx.DestroyTree(m_root);
    m_root = nullptr;
    m_size = 0;
    delete this;
}

void KyrVltBaseMapLetter::AddIterator() noexcept
{
    m_iterators.fetch_add(1, std::memory_order_relaxed);
}

void KyrVltBaseMapLetter::RemoveIterator() noexcept
{
    uint32_t n = m_iterators.load(std::memory_order_relaxed);
    do {
        if (!VLTASSERT_TL(n != 0, "iterators", kLineRemoveIterator)) return;
    } while (!m_iterators.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
}

// --- the context ----------------------------------------------------------------

KyrVltMapContext::KyrVltMapContext(KyrVltCollecManagerLocator keyLocator,
                                   KyrVltCollecManagerLocator valueLocator, uint32_t keyWidth,
                                   const void* key, const void* value)
    : Key(key), m_value(value), m_keyMgr(keyLocator()), ValueMgr(valueLocator()), m_status(0),
      m_keyWidth(KyrVltMapValueOffset(keyWidth)), m_keyKind(KeyKindOf(m_keyMgr))
{
    VLTASSERT_TL(keyWidth != 0, "keySize", kLineKeySize);
}

KyrVltMapContext::KyrVltMapContext(const KyrVltCollecManager& keyManager,
                                   const KyrVltCollecManager& valueManager, uint32_t keyWidth)
    : Key(nullptr), m_value(nullptr), m_keyMgr(keyManager), ValueMgr(valueManager), m_status(0),
      m_keyWidth(KyrVltMapValueOffset(keyWidth)), m_keyKind(KeyKindOf(m_keyMgr))
{
    VLTASSERT_TL(keyWidth != 0, "keySize", kLineKeySize);
}

KyrVltBaseMapNode* KyrVltMapContext::NewNode(const void* key, const void* value) const
{
    const uint64_t size = NodeSize();
    Node* n = static_cast<Node*>(KyrVltMemoryManager::Alloc(StrategyFor(size), size));
    if (n == nullptr) return nullptr;
    n->m_left = 0;
    n->m_right = nullptr;
    m_keyMgr.InitVect(n->Key(), key, 1);
    if (value != nullptr)
        ValueMgr.InitVect(n->Value(m_keyWidth), value, 1);
    else
        ValueMgr.InitVect(n->Value(m_keyWidth), 1);
    return n;
}

void KyrVltMapContext::FreeNode(KyrVltBaseMapNode* node) const
{
    ValueMgr.UnsetVect(node->Value(m_keyWidth), 1);
    m_keyMgr.UnsetVect(node->Key(), 1);
    KyrVltMemoryManager::Free(StrategyFor(NodeSize()), node);
}

namespace {

// Frees the nodes below node, post-order, without destroying their items.
void FreeTree(Node* node, KyrVltMemoryManager::Strategy strategy)
{
    if (node == nullptr) return;
    FreeTree(node->Left(), strategy);
    FreeTree(node->Right(), strategy);
    KyrVltMemoryManager::Free(strategy, node);
}

} // namespace

void KyrVltMapContext::DestroyTree(KyrVltBaseMapNode* node) const
{
    // Plain items are destroyed by zeroing them: nothing to do in a node
    // about to be freed.
    if (m_keyMgr.PlainCopies() && ValueMgr.PlainCopies()) {
        FreeTree(node, StrategyFor(NodeSize()));
        return;
    }
    // The height is bounded (AVL), so the recursion is shallow.
    if (node == nullptr) return;
    DestroyTree(node->Left());
    DestroyTree(node->Right());
    FreeNode(node);
}

KyrVltBaseMapNode* KyrVltMapContext::CopyTree(const KyrVltBaseMapNode* node, bool& ok) const
{
    if (node == nullptr || !ok) return nullptr;
    if (node->Balance() == kRight && !VLTASSERT_TL(node->Right(), "right()", kLineRightChild)) ok = false;
    if (node->Balance() == kLeft && !VLTASSERT_TL(node->Left(), "left()", kLineLeftChild)) ok = false;
    Node* newNode = NewNode(node->Key(), const_cast<Node*>(node)->Value(m_keyWidth));
    if (!VLTASSERT_TL(newNode, "newNode", kLineCopyTree)) {
        ok = false;
        return nullptr;
    }
    newNode->m_left = node->Balance();
    newNode->SetLeft(CopyTree(node->Left(), ok));
    newNode->SetRight(CopyTree(node->Right(), ok));
    return newNode;
}

namespace {

// The engine's walks. They have internal linkage so that the recursion and
// the lookups are direct calls the compiler may inline, not calls through the
// library's exported entry points.
typedef KyrVltMapContext Ctx;

bool InsertIn(Ctx& c, Node*& slot)
{
    if (slot == nullptr) {
        if (!VLTASSERT_TL(c.Key, "iCtx.Key", kLineInsertKey)) return false;
        Node* n = c.NewNode(c.Key, c.m_value);
        if (n == nullptr) return false;
        slot = n;
        c.m_node = n;
        c.m_status |= Ctx::kInserted;
        return true;
    }
    Node* n = slot;
    const int cmp = c.CompareKeys(c.Key, n->Key());
    if (cmp == 0) {
        c.m_node = n;
        if ((c.m_status & Ctx::kReplace) != 0) {
            c.m_keyMgr.SetVect(n->Key(), c.Key, 1);
            void* v = n->Value(c.m_keyWidth);
            if (c.m_value != nullptr) {
                c.ValueMgr.SetVect(v, c.m_value, 1);
            } else {
                c.ValueMgr.UnsetVect(v, 1);
                c.ValueMgr.InitVect(v, 1);
            }
        }
        return false;
    }
    if (cmp < 0) {
        Node* l = n->Left();
        const bool grew = InsertIn(c, l);
        n->SetLeft(l);
        return grew && LeftGrew(slot);
    }
    Node* r = n->Right();
    const bool grew = InsertIn(c, r);
    n->SetRight(r);
    return grew && RightGrew(slot);
}

bool RemoveChildrenIn(Ctx& c, Node*& slot, Node* target)
{
    Node* n = slot;
    if (n->Right() != nullptr) {
        Node* r = n->Right();
        const bool shrank = RemoveChildrenIn(c, r, target);
        n->SetRight(r);
        return shrank && RightShrank(slot);
    }
    // n is the predecessor: its key and value take the target's place.
    c.m_keyMgr.SetVect(target->Key(), n->Key(), 1);
    c.ValueMgr.SetVect(target->Value(c.m_keyWidth), n->Value(c.m_keyWidth), 1);
    slot = n->Left();
    c.FreeNode(n);
    return true;
}

bool RemoveIn(Ctx& c, Node*& slot)
{
    if (slot == nullptr) return false;
    Node* n = slot;
    const int cmp = c.CompareKeys(c.Key, n->Key());
    if (cmp < 0) {
        Node* l = n->Left();
        const bool shrank = RemoveIn(c, l);
        n->SetLeft(l);
        return shrank && LeftShrank(slot);
    }
    if (cmp > 0) {
        Node* r = n->Right();
        const bool shrank = RemoveIn(c, r);
        n->SetRight(r);
        return shrank && RightShrank(slot);
    }
    c.m_status |= Ctx::kRemoved;
    if (n->Left() != nullptr && n->Right() != nullptr) {
        Node* l = n->Left();
        const bool shrank = RemoveChildrenIn(c, l, n);
        n->SetLeft(l);
        return shrank && LeftShrank(slot);
    }
    slot = n->Left() != nullptr ? n->Left() : n->Right();
    c.FreeNode(n);
    return true;
}

void* LocateIn(const Ctx& c, Node* node)
{
    while (node != nullptr) {
        const int cmp = c.CompareKeys(c.Key, node->Key());
        if (cmp == 0) return node->Value(c.m_keyWidth);
        node = cmp < 0 ? node->Left() : node->Right();
    }
    return nullptr;
}

const void* NearestIn(const Ctx& c, Node* node, int relation)
{
    const void* candidate = nullptr;
    while (node != nullptr) {
        const int cmp = c.CompareKeys(node->Key(), c.Key);
        if (cmp > 0) {
            if (relation & KyrVlt::Greater) candidate = node->Key();
            node = node->Left();
        } else if (cmp < 0) {
            if (relation & KyrVlt::Less) candidate = node->Key();
            node = node->Right();
        } else {
            if (relation & KyrVlt::Equal) return node->Key();
            node = (relation & KyrVlt::Greater) ? node->Right() : node->Left();
        }
    }
    return candidate;
}

} // namespace

bool KyrVltMapContext::insert(KyrVltBaseMapNode*& slot)
{
    return InsertIn(*this, slot);
}

bool KyrVltMapContext::remove(KyrVltBaseMapNode*& slot)
{
    return RemoveIn(*this, slot);
}

bool KyrVltMapContext::removeChildren(KyrVltBaseMapNode*& slot, KyrVltBaseMapNode* target)
{
    return slot != nullptr ? RemoveChildrenIn(*this, slot, target) : false;
}

void* KyrVltMapContext::locate(KyrVltBaseMapNode* node) const
{
    return LocateIn(*this, node);
}

const void* KyrVltMapContext::locate_nearest(KyrVltBaseMapNode* node, int relation) const
{
    return NearestIn(*this, node, relation);
}

KyrVltMapIterContext* KyrVltMapContext::new_iterator(KyrVltBaseMapLetter* letter) const
{
    if (letter == nullptr || letter->m_root == nullptr) return nullptr;
    return KyrVltCheckNew(new TreeIterator(letter, *this));
}

// --- the map --------------------------------------------------------------------

KyrVltBaseMap::KyrVltBaseMap(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator valueLocator,
                             uint32_t keyWidth, uint32_t valueWidth)
    : m_letter(nullptr)
{
    VLTASSERT_TL(keyWidth == keyLocator().SizeOf(), "iKeySize == iKeyMgr().m_width", kLineKeyWidth);
    VLTASSERT_TL(valueWidth == valueLocator().SizeOf(), "iValueSize == iValueMgr().m_width", kLineValueWidth);
}

KyrVltBaseMap::KyrVltBaseMap(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator,
                             uint32_t keyWidth, const KyrVltBaseMap& other)
    : m_letter(other.m_letter)
{
    VLTASSERT_TL(keyWidth == keyLocator().SizeOf(), "iKeySize == iKeyMgr().m_width", kLineKeyWidth);
    if (m_letter != nullptr) m_letter->Share();
}

KyrVltBaseMap::~KyrVltBaseMap()
{
    // Without the managers nothing can be destroyed here: a letter left behind
    // is leaked, never freed without its nodes.
    VLTASSERT_TL(m_letter == nullptr, "letter == NULL", kLineDestructor);
}

bool KyrVltBaseMap::MakeExclusive(const KyrVltMapContext& ctx)
{
    if (m_letter == nullptr) {
        m_letter = new KyrVltBaseMapLetter;
        return m_letter != nullptr;
    }
    if (m_letter->RefCount() == 1) return true;
    KyrVltBaseMapLetter* copy = new KyrVltBaseMapLetter;
    if (copy == nullptr) return false;
    bool ok = true;
    copy->m_root = ctx.CopyTree(m_letter->m_root, ok);
    copy->m_size = m_letter->m_size;
    if (!ok) {
        // A partial copy is dropped; the map keeps the shared letter.
        copy->ReleaseWith(ctx);
        return false;
    }
    KyrVltBaseMapLetter* old = m_letter;
    m_letter = copy;
    old->ReleaseWith(ctx);
    return true;
}

int KyrVltBaseMap::Insert(KyrVltMapContext& ctx)
{
    if (!MakeExclusive(ctx)) return 0;
    ctx.m_status &= ~(KyrVltMapContext::kInserted | KyrVltMapContext::kRemoved);
    InsertIn(ctx, m_letter->m_root);
    if (!ctx.insert_status()) return 0;
    ++m_letter->m_size;
    return 1;
}

KyrVltBaseMapNode* KyrVltBaseMap::LinkNew(const KyrVltBaseMapPath& path, uint64_t nodeSize)
{
    Node* n = static_cast<Node*>(KyrVltMemoryManager::Alloc(StrategyFor(nodeSize), nodeSize));
    if (n == nullptr) return nullptr;
    n->m_left = 0;
    n->m_right = nullptr;
    // The engine's insertion unwound: each level learns whether the subtree
    // below grew, rebalances, and its (possibly new) root is linked into the
    // level above; the first level that did not grow ends the changes.
    const unsigned int depth = path.depth;
    Node* sub = n;
    bool grew = true;
    for (unsigned int i = depth; i-- > 0;) {
        Node* parent = path.nodes[i];
        const bool left = ((path.lefts >> i) & 1) != 0;
        if (left)
            parent->SetLeft(sub);
        else
            parent->SetRight(sub);
        sub = parent;
        if (!grew) break;
        grew = left ? LeftGrew(sub) : RightGrew(sub);
        if (sub != parent && i == 0) m_letter->m_root = sub;
    }
    if (depth == 0) m_letter->m_root = n;
    ++m_letter->m_size;
    return n;
}

int KyrVltBaseMap::Replace(KyrVltMapContext& ctx)
{
    ctx.replace_mode();
    return Insert(ctx);
}

void* KyrVltBaseMap::Require(KyrVltMapContext& ctx)
{
    if (!VLTASSERT_TL(&ctx.ValueMgr != &com_manager(), "iCtx.ValueMgr != &com_manager()",
                      kLineRequireCounted))
        return nullptr;
    if (!VLTASSERT_TL(&ctx.ValueMgr != &sharable_manager(), "iCtx.ValueMgr != &sharable_manager()",
                      kLineRequireSharable))
        return nullptr;
    if (!MakeExclusive(ctx)) return nullptr;
    if (void* v = LocateIn(ctx, m_letter->m_root)) return v;
    const void* value = std::exchange(ctx.m_value, nullptr);
    const uint32_t status = ctx.m_status;
    ctx.m_status &= ~(KyrVltMapContext::kInserted | KyrVltMapContext::kReplace);
    ctx.m_node = nullptr;
    InsertIn(ctx, m_letter->m_root);
    ctx.m_value = value;
    const bool inserted = ctx.insert_status();
    ctx.m_status = status | (inserted ? KyrVltMapContext::kInserted : 0);
    if (!inserted || ctx.m_node == nullptr) return nullptr;
    ++m_letter->m_size;
    return ctx.m_node->Value(ctx.m_keyWidth);
}

void* KyrVltBaseMap::Locate(KyrVltMapContext& ctx, int policy)
{
    if (m_letter == nullptr) return nullptr;
    if (policy != KyrVlt::LocateForRead) {
        const uint32_t refs = m_letter->RefCount();
        const uint32_t others = policy == KyrVlt::LocateExclusive
                                    ? refs - 1
                                    : refs - 1 - m_letter->m_iterators.load(std::memory_order_relaxed);
        // Only a present key is worth a copy.
        if (others != 0 && LocateIn(ctx, m_letter->m_root) != nullptr) {
            KyrVltBaseMapLetter* old = m_letter;
            KyrVltBaseMapLetter* copy = new KyrVltBaseMapLetter;
            if (copy == nullptr) return nullptr;
            bool ok = true;
            copy->m_root = ctx.CopyTree(old->m_root, ok);
            copy->m_size = old->m_size;
            if (!ok) {
                copy->ReleaseWith(ctx);
                return nullptr;
            }
            m_letter = copy;
            old->ReleaseWith(ctx);
        }
    }
    return LocateIn(ctx, m_letter->m_root);
}

const void* KyrVltBaseMap::Locate(KyrVltMapContext& ctx) const
{
    return m_letter ? LocateIn(ctx, m_letter->m_root) : nullptr;
}

const void* KyrVltBaseMap::LocateNearest(KyrVltMapContext& ctx, int relation) const
{
    if (!VLTASSERT_TL(!((relation & KyrVlt::Less) && (relation & KyrVlt::Greater)),
                      "!(relation & KyrVlt::Greater)", kLineNearestRelation))
        return nullptr;
    if (!VLTASSERT_TL(relation & (KyrVlt::Less | KyrVlt::Equal | KyrVlt::Greater), "relation & KyrVlt::Equal",
                      kLineNearestEqual))
        return nullptr;
    return m_letter ? NearestIn(ctx, m_letter->m_root, relation) : nullptr;
}

int KyrVltBaseMap::Remove(KyrVltMapContext& ctx)
{
    // An absent key changes nothing, so a shared letter is not copied for it.
    if (m_letter == nullptr) return 0;
    if (m_letter->RefCount() != 1 && LocateIn(ctx, m_letter->m_root) == nullptr) return 0;
    if (!MakeExclusive(ctx)) return 0;
    ctx.m_status &= ~(KyrVltMapContext::kInserted | KyrVltMapContext::kRemoved);
    RemoveIn(ctx, m_letter->m_root);
    if (!ctx.remove_status()) return 0;
    --m_letter->m_size;
    return 1;
}

void KyrVltBaseMap::RemoveAll(KyrVltMapContext& ctx)
{
    KyrVltBaseMapLetter* old = std::exchange(m_letter, nullptr);
    if (old != nullptr) old->ReleaseWith(ctx);
}

void KyrVltBaseMap::Share(KyrVltMapContext& ctx, const KyrVltBaseMap& other)
{
    if (other.m_letter == m_letter) return;
    // The other's letter is taken before the own goes: other may be reachable
    // only through a node of the own tree.
    KyrVltBaseMapLetter* taken = other.m_letter;
    if (taken != nullptr) taken->Share();
    RemoveAll(ctx);
    m_letter = taken;
}

void KyrVltBaseMap::Clone(KyrVltMapContext& ctx, const KyrVltBaseMap& other)
{
    Share(ctx, other);
    if (m_letter != nullptr) MakeExclusive(ctx);
}

int KyrVltBaseMap::IsEqual(KyrVltMapContext& ctx, const KyrVltBaseMap& other) const
{
    if (m_letter == other.m_letter) return 1;
    if (Size() != other.Size()) return 0;
    if (IsEmpty() && other.IsEmpty()) return 1;
    KyrVltBaseMapIter a(ctx.new_iterator(m_letter), true);
    KyrVltBaseMapIter b(ctx.new_iterator(other.m_letter), true);
    for (;;) {
        const bool rc1 = a.Next();
        const bool rc2 = b.Next();
        if (!VLTASSERT_TL(rc1 == rc2, "rc1 == rc2", kLineIsEqual)) return 0;
        if (!rc1) return 1;
        if (ctx.m_keyMgr.Compare(a._Key(), b._Key()) != 0) return 0;
        if (ctx.ValueMgr.Compare(a._Value(), b._Value()) != 0) return 0;
    }
}

namespace {

// The height of the subtree, or -1 when a rule is broken; counts the nodes.
int CheckNode(const KyrVltMapContext& ctx, const Node* n, const void* low, const void* high, uint64_t& count)
{
    if (n == nullptr) return 0;
    ++count;
    if (low != nullptr && ctx.m_keyMgr.Compare(low, n->Key()) >= 0) return -1;
    if (high != nullptr && ctx.m_keyMgr.Compare(n->Key(), high) >= 0) return -1;
    if (n->Balance() == 2) return -1;
    const int hl = CheckNode(ctx, n->Left(), low, n->Key(), count);
    const int hr = CheckNode(ctx, n->Right(), n->Key(), high, count);
    if (hl < 0 || hr < 0) return -1;
    if (hr - hl != Tilt(n)) return -1;
    return 1 + (hl > hr ? hl : hr);
}

} // namespace

int KyrVltBaseMap::CheckTree(const KyrVltMapContext& ctx) const
{
    if (m_letter == nullptr) return 0;
    uint64_t count = 0;
    const int h = CheckNode(ctx, m_letter->m_root, nullptr, nullptr, count);
    if (h < 0 || count != m_letter->m_size) return -1;
    return h;
}
