// The header: avatar, display name (a button, or the field while renaming), the token-name
// copy and the two-step sign-out.
import { useEffect, useRef, useState } from 'preact/hooks';
import { accountLabel, avatarLook, NAME_MAX_CHARS, namePlaceholder, signOutLabel } from '../account';
import { CopiedIcon, CopyIcon } from '../icons';
import { keyEntryShown } from '../state';
import { t, type Lang } from '../texts';
import type { SectionProps } from '../view';
import { ExpiresLine, Usage } from './Usage';

type AvatarProps = { avatarUrl: string | null; hasKey: boolean; onPick: () => void; onClear?: () => void; lang: Lang };

export function AvatarButton({ avatarUrl, hasKey, onPick, onClear, lang }: AvatarProps) {
  const [broken, setBroken] = useState<string | null>(null);
  const look = avatarLook(avatarUrl, broken !== null && broken === avatarUrl, hasKey);
  const label = t(lang, 'change_avatar');
  const clearLabel = t(lang, 'remove_avatar');
  return (
    <div class="avatar-wrap">
      <button type="button" class={`avatar ${look}`} title={label} aria-label={label} onClick={onPick}>
        {look === 'image' && <img src={avatarUrl!} alt="" onError={() => setBroken(avatarUrl)} />}
      </button>
      {onClear && (
        <button
          type="button"
          class="avatar-clear"
          title={clearLabel}
          aria-label={clearLabel}
          onClick={(e) => {
            e.stopPropagation();
            onClear();
          }}
        >
          ×
        </button>
      )}
    </div>
  );
}

type NameFieldProps = {
  draft: string;
  placeholder: string;
  label: string;
  onDraft: (text: string) => void;
  onCommit: (text: string) => void;
  onCancel: () => void;
};

// Enter and leaving the field commit, Escape cancels; whichever comes first closes the field,
// and the blur that closing brings is not a second commit.
function NameField({ draft, placeholder, label, onDraft, onCommit, onCancel }: NameFieldProps) {
  const input = useRef<HTMLInputElement>(null);
  const closed = useRef(false);
  useEffect(() => input.current?.focus(), []);
  const close = (commit: boolean) => {
    if (closed.current) return;
    closed.current = true;
    if (commit) onCommit(input.current?.value ?? draft);
    else onCancel();
  };
  return (
    <input
      ref={input}
      type="text"
      class="account-name-input"
      value={draft}
      maxLength={NAME_MAX_CHARS}
      placeholder={placeholder}
      aria-label={label}
      onInput={(e) => onDraft(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          close(true);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          close(false);
        }
      }}
      onBlur={() => close(true)}
    />
  );
}

// The header: the account row and sign-out, then, with a key and figures, the expiry line
// and the usage section.
export function Header({ v }: SectionProps) {
  const { s, lang, t, actions } = v;
  const status = s.appStatus!;
  const fileField = useRef<HTMLInputElement>(null);
  const hasKey = status.has_key;
  const editLabel = t('edit_name');
  const copyLabel = t('copy_key_id');
  return (
    <header>
      <div class="header-row">
        <div class="account">
          <AvatarButton
            lang={lang}
            avatarUrl={s.avatarUrl}
            hasKey={hasKey}
            onPick={() => fileField.current?.click()}
            onClear={s.avatarUrl ? actions.removeAvatar : undefined}
          />
          <input
            ref={fileField}
            type="file"
            accept="image/png"
            hidden
            tabIndex={-1}
            onChange={(e) => {
              const field = e.currentTarget;
              const file = field.files?.[0];
              // Emptied at once, so that picking the same file again is a change too.
              field.value = '';
              if (file) void actions.uploadAvatar(file);
            }}
          />
          {s.editingName ? (
            <NameField
              draft={s.nameDraft}
              placeholder={namePlaceholder(status, lang)}
              label={editLabel}
              onDraft={actions.setNameDraft}
              onCommit={actions.commitName}
              onCancel={actions.cancelName}
            />
          ) : (
            <button
              type="button"
              class="account-name"
              title={editLabel}
              disabled={s.busy || !hasKey}
              onClick={actions.openName}
            >
              {accountLabel(s.displayName, status, lang)}
            </button>
          )}
          {hasKey && !s.editingName && s.usageSummary?.token_name && (
            <button
              type="button"
              class={s.tokenNameCopied ? 'copy-id copied' : 'copy-id'}
              title={s.tokenNameCopied ? t('copied') : copyLabel}
              aria-label={copyLabel}
              onClick={actions.copyTokenName}
            >
              {s.tokenNameCopied ? <CopiedIcon /> : <CopyIcon />}
            </button>
          )}
        </div>
        {hasKey && !keyEntryShown(s) && !s.editingName && (
          <button
            type="button"
            class={s.signOutArmed ? 'ghost-link danger' : 'ghost-link'}
            title={t('sign_out_hint')}
            disabled={s.busy || s.signingOut}
            aria-busy={s.signingOut}
            onClick={actions.signOut}
          >
            {signOutLabel(s.signingOut, s.signOutArmed, lang)}
          </button>
        )}
      </div>
      {hasKey && s.usageSummary && (
        <>
          <ExpiresLine usage={s.usageSummary} lang={lang} />
          <Usage v={v} />
        </>
      )}
    </header>
  );
}
