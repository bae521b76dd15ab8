// The online documents page (#/documents): the list with its search, the add and edit forms,
// the categories, and the ways out of a document: the browser and the last chat's composer.
import { useEffect, useState } from 'react';
import { navigate } from '../../router';
import { useDocumentsStore, type DocumentCategory, type DocumentForm, type OnlineDocument } from './documents';
import { draftKey, useDraftsStore } from '../../store/drafts';
import { lastChat } from '../../store/lastChat';
import { ConfirmDialog, type ConfirmProps } from '../../views/Menu';
import { ErrorText } from '../../views/ErrorText';

type Confirm = Omit<ConfirmProps, 'onCancel'> | null;

const EMPTY_FORM: DocumentForm = { url: '', title: '', tags: '', notes: '', categoryId: '' };
const NO_CHAT = '请先打开一个会话，再把文档引用到聊天';

function CategoryPicker({ value, onChange, categories, testId, allLabel }: {
  value: string;
  onChange: (v: string) => void;
  categories: DocumentCategory[];
  testId: string;
  allLabel: string;
}) {
  return (
    <select data-testid={testId} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{allLabel}</option>
      {categories.map((c) => (
        <option key={c.id} value={c.id}>
          {c.name}
        </option>
      ))}
    </select>
  );
}

function DocumentEditor({ initial, withUrl, categories, onSave, onCancel }: {
  initial: DocumentForm;
  withUrl: boolean;
  categories: DocumentCategory[];
  onSave: (f: DocumentForm) => Promise<boolean>;
  onCancel: () => void;
}) {
  const [form, setForm] = useState(initial);
  const field = (key: keyof DocumentForm) => ({
    value: form[key],
    onChange: (e: { target: { value: string } }) => setForm({ ...form, [key]: e.target.value }),
  });
  return (
    <form
      className="document-form"
      data-testid="document-form"
      onSubmit={(e) => {
        e.preventDefault();
        void onSave(form).then((ok) => ok && onCancel());
      }}
    >
      {withUrl && (
        <label>
          链接
          <input data-testid="document-url" placeholder="https://" {...field('url')} />
        </label>
      )}
      <label>
        标题
        <input data-testid="document-title" placeholder={withUrl ? '留空时使用链接' : ''} {...field('title')} />
      </label>
      <label>
        标签
        <input data-testid="document-tags" placeholder="用逗号分隔" {...field('tags')} />
      </label>
      <label>
        备注
        <textarea data-testid="document-notes" {...field('notes')} />
      </label>
      <label>
        分类
        <CategoryPicker testId="document-category" value={form.categoryId} onChange={(v) => setForm({ ...form, categoryId: v })} categories={categories} allLabel="未分类" />
      </label>
      <div className="form-actions">
        <button type="submit" data-testid="document-save">
          保存
        </button>
        <button type="button" className="link-button" onClick={onCancel}>
          取消
        </button>
      </div>
    </form>
  );
}

function DocumentRow({ doc, categories, onConfirm }: { doc: OnlineDocument; categories: DocumentCategory[]; onConfirm: (c: Confirm) => void }) {
  const s = useDocumentsStore.getState();
  const [editing, setEditing] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const category = categories.find((c) => c.id === doc.categoryId);
  const toChat = async () => {
    const session = lastChat();
    if (session === null) {
      setNotice(NO_CHAT);
      return;
    }
    const text = await s.reference(doc.id);
    if (text === null) return;
    const drafts = useDraftsStore.getState();
    const key = draftKey(session, '');
    const held = drafts.drafts[key]?.text ?? '';
    drafts.setText(key, held === '' ? text : `${held}\n${text}`);
    navigate({ name: 'session', id: session });
  };
  if (editing)
    return (
      <li className="document-row" data-testid="document-row" data-id={doc.id}>
        <DocumentEditor
          withUrl={false}
          categories={categories}
          initial={{ url: doc.url, title: doc.title, tags: doc.tags.join(', '), notes: doc.notes ?? '', categoryId: doc.categoryId ?? '' }}
          onSave={(f) => s.update(doc.id, f)}
          onCancel={() => setEditing(false)}
        />
      </li>
    );
  return (
    <li className="document-row" data-testid="document-row" data-id={doc.id}>
      <div className="document-head">
        <strong data-testid="document-row-title">{doc.title}</strong>
        {category && <span className="document-category">{category.name}</span>}
      </div>
      <div className="document-url">{doc.url}</div>
      {doc.tags.length > 0 && (
        <div className="document-tags">
          {doc.tags.map((t) => (
            <span key={t} className="tag">
              {t}
            </span>
          ))}
        </div>
      )}
      {doc.notes && <p className="document-notes">{doc.notes}</p>}
      {doc.metadataWarning && (
        <p className="permission-hint" data-testid="document-warning">
          {doc.metadataWarning}
        </p>
      )}
      {notice && (
        <p className="permission-hint" role="status">
          {notice}
        </p>
      )}
      <div className="document-actions">
        <button type="button" data-testid="document-open" onClick={() => void s.open(doc.id)}>
          在浏览器中打开
        </button>
        <button type="button" data-testid="document-reference" onClick={() => void toChat()}>
          引用到聊天
        </button>
        <button type="button" data-testid="document-edit" onClick={() => setEditing(true)}>
          编辑
        </button>
        <button
          type="button"
          className="danger"
          data-testid="document-delete"
          onClick={() =>
            onConfirm({
              title: '删除文档',
              body: <p>删除“{doc.title}”？</p>,
              confirmLabel: '删除',
              danger: true,
              onConfirm: () => {
                onConfirm(null);
                void s.remove(doc.id);
              },
            })
          }
        >
          删除
        </button>
      </div>
    </li>
  );
}

function CategoryRow({ category, first, last, onConfirm }: { category: DocumentCategory; first: boolean; last: boolean; onConfirm: (c: Confirm) => void }) {
  const s = useDocumentsStore.getState();
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(category.name);
  return (
    <li className="category-row" data-testid="category-row" data-id={category.id}>
      {editing ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void s.renameCategory(category.id, name).then((ok) => ok && setEditing(false));
          }}
        >
          <input data-testid="category-rename-input" autoFocus value={name} onChange={(e) => setName(e.target.value)} />
          <button type="submit" data-testid="category-rename-save">
            保存
          </button>
        </form>
      ) : (
        <span data-testid="category-name">{category.name}</span>
      )}
      <button type="button" className="link-button" data-testid="category-up" disabled={first} onClick={() => void s.moveCategory(category.id, -1)} aria-label="上移">
        ↑
      </button>
      <button type="button" className="link-button" data-testid="category-down" disabled={last} onClick={() => void s.moveCategory(category.id, 1)} aria-label="下移">
        ↓
      </button>
      <button
        type="button"
        className="link-button"
        data-testid="category-rename"
        onClick={() => {
          setName(category.name);
          setEditing(true);
        }}
      >
        重命名
      </button>
      <button
        type="button"
        className="link-button danger"
        data-testid="category-delete"
        onClick={() =>
          onConfirm({
            title: '删除分类',
            body: <p>删除分类后，其中的文档保留为未分类。确定删除吗？</p>,
            confirmLabel: '删除',
            danger: true,
            onConfirm: () => {
              onConfirm(null);
              void s.removeCategory(category.id);
            },
          })
        }
      >
        删除
      </button>
    </li>
  );
}

export default function DocumentsView() {
  const st = useDocumentsStore();
  const [adding, setAdding] = useState(false);
  const [newCategory, setNewCategory] = useState('');
  const [confirm, setConfirm] = useState<Confirm>(null);
  useEffect(() => {
    void st.loadCategories();
    void st.load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <section className="settings documents" data-testid="documents-view">
      <h2>在线文档</h2>
      {st.error !== null && (
        <p className="app-error" role="alert" data-testid="documents-error" onClick={() => st.clearError()}>
          <ErrorText text={st.error} />
        </p>
      )}
      <div className="documents-layout">
        <aside className="documents-categories">
          <h3>分类</h3>
          <ul data-testid="category-list">
            {st.categories.map((c, i) => (
              <CategoryRow key={c.id} category={c} first={i === 0} last={i === st.categories.length - 1} onConfirm={setConfirm} />
            ))}
            {st.categories.length === 0 && <li className="empty-note">还没有分类</li>}
          </ul>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void st.createCategory(newCategory).then((ok) => ok && setNewCategory(''));
            }}
          >
            <input data-testid="category-new-name" placeholder="新分类名称" value={newCategory} onChange={(e) => setNewCategory(e.target.value)} />
            <button type="submit" data-testid="category-create">
              新建分类
            </button>
          </form>
        </aside>
        <div className="documents-main">
          <div className="documents-search">
            <input
              type="search"
              data-testid="documents-search"
              placeholder="搜索标题、链接、备注和标签"
              value={st.filter.query}
              onChange={(e) => st.setFilter({ query: e.target.value })}
            />
            <CategoryPicker testId="documents-filter-category" value={st.filter.categoryId} onChange={(v) => st.setFilter({ categoryId: v })} categories={st.categories} allLabel="全部分类" />
            <input data-testid="documents-filter-tags" placeholder="标签（逗号分隔）" value={st.filter.tags} onChange={(e) => st.setFilter({ tags: e.target.value })} />
            <button type="button" data-testid="document-add" onClick={() => setAdding(true)}>
              添加文档
            </button>
          </div>
          {adding && (
            <DocumentEditor withUrl categories={st.categories} initial={EMPTY_FORM} onSave={(f) => st.create(f)} onCancel={() => setAdding(false)} />
          )}
          <ul className="document-list" data-testid="document-list" data-loaded={st.loaded}>
            {st.documents.map((d) => (
              <DocumentRow key={d.id} doc={d} categories={st.categories} onConfirm={setConfirm} />
            ))}
            {st.loaded && st.documents.length === 0 && <li className="empty-note">没有文档</li>}
          </ul>
        </div>
      </div>
      {confirm && <ConfirmDialog {...confirm} onCancel={() => setConfirm(null)} />}
    </section>
  );
}
