#!/usr/bin/env python3
"""The English string table, text/strings_en.cpp, and the names of its entries, text/strings_id.h.

The table is the source of its own texts: entries 0..521 (STR_EN) are edited in
text/strings_en.cpp itself. Their names are NAMES below, by number; the numbers are fixed,
and an entry that no screen shows keeps its name and number. Texts added for this system's own
platform are ADDED below (name, text, why), numbered from ADDED_BASE in the second table,
STR_EN_ADDED, which gen writes from that list.

    strings_en.py gen   [table.cpp]   rewrite the table (default text/strings_en.cpp: its texts
                                      as they stand, the added table from ADDED) and
                                      strings_id.h beside it
    strings_en.py check [table.cpp]   exit 1 when either file is not what gen writes now, or
                                      the table does not hold entries 0..521 exactly once
                                      (the tests run it)

To add a text: append (name, text, why) at the end of ADDED, run `scripts/strings_en.py gen`,
and write ui_str(STR_<name>) where it is shown. To change a text of 0..521: edit it in
text/strings_en.cpp and run gen (the comment beside its name in strings_id.h follows).
"""
import os
import re
import sys

COUNT = 522
# Names text/strings.h already uses for other things.
CLASH = {'STR_EN', 'STR_EN_COUNT', 'STR_ADDED_BASE', 'STR_EN_ADDED', 'STR_EN_ADDED_COUNT'}

# The name of each entry, by number (10 a line): callers address texts by these names.
NAMES = [
    # 0-9
    'STR_CANCEL', 'STR_CLOSE', 'STR_QUIT', 'STR_RETRY', 'STR_EDIT', 'STR_DELETE', 'STR_SYNCED', 'STR_SYNCING',
    'STR_PEER_UNREACHABLE_RETRYING', 'STR_CONNECTING',
    # 10-19
    'STR_DNS_TITLE', 'STR_DNS_SSL_LINK', 'STR_DNS_NO_NAME', 'STR_DNS_RECORDS', 'STR_DNS_RECORD_COUNT',
    'STR_DNS_ADD_RECORD', 'STR_DNS_COL_TYPE', 'STR_DNS_COL_HOST', 'STR_DNS_COL_VALUE', 'STR_DNS_COL_TTL',
    # 20-29
    'STR_DNS_DEMO_EMPTY', 'STR_DNS_NO_RECORDS', 'STR_DNS_MANAGED_BY_SSL', 'STR_DNS_LAST_PUBLISH',
    'STR_DNS_ENGINE_OFFLINE', 'STR_DNS_RECORDS_QUEUED', 'STR_DNS_PUBLISH_NOTE', 'STR_DNS_ZONE_STORAGE',
    'STR_DNS_STORAGE_NOTE', 'STR_DNS_CLEAR_ZONE',
    # 30-39
    'STR_CLEAR_ZONE_TITLE', 'STR_CLEAR_ZONE_TEXT', 'STR_CLEAR_ZONE_KEEP', 'STR_CLEAR_ZONE_CONFIRM',
    'STR_TAB_DISCOVER', 'STR_TAB_MY_NAMES', 'STR_TAB_MARKET', 'STR_DISCOVER_INFO', 'STR_DISCOVER_LAPSED',
    'STR_DISCOVER_NO_SITE',
    # 40-49
    'STR_DISCOVER_NO_DESCRIPTION', 'STR_DISCOVER_SEARCH_HINT', 'STR_DISCOVER_DEMO_EMPTY',
    'STR_DISCOVER_SCANNING_NAMES', 'STR_DISCOVER_SCANNING_CHAIN', 'STR_DISCOVER_NO_MATCH',
    'STR_DISCOVER_NO_ZONES', 'STR_DISCOVER_SITE_COUNT', 'STR_POP_BALANCE', 'STR_POP_NO_WALLET',
    # 50-59
    'STR_POP_RECEIVE', 'STR_POP_SEND', 'STR_POP_SYNC', 'STR_POP_RENT_RATE', 'STR_POP_RENT_PER_YEAR',
    'STR_POP_MESH_PEERS', 'STR_POP_PEERS_CONNECTED', 'STR_POP_STARTING', 'STR_POP_RESOLVER',
    'STR_POP_RESOLVER_UP',
    # 60-69
    'STR_POP_NOT_RESPONDING', 'STR_POP_PROXY', 'STR_POP_DOWN', 'STR_POP_SETTINGS', 'STR_POP_TRANSFER_N',
    'STR_POP_RELEASE_N', 'STR_DEMO_DATA', 'STR_PEER_UNREACHABLE', 'STR_STATUS_SIGNING', 'STR_STATUS_DRY_RUN',
    # 70-79
    'STR_STATUS_SENT_NO_ECHO', 'STR_STATUS_SENT', 'STR_STATUS_QUEUED_HOLD', 'STR_STATUS_QUEUED',
    'STR_STATUS_IN_FLIGHT', 'STR_STATUS_COMMIT_CONFIRMING', 'STR_STATUS_RESERVE_CONFIRMING',
    'STR_STATUS_WEB_DEGRADED', 'STR_STATUS_RESOLVER_DOWN', 'STR_STATUS_PROXY_DOWN',
    # 80-89
    'STR_STATUS_IDLE', 'STR_STATUS_INCOMING', 'STR_STATUS_UPDATE', 'STR_WALLET_NONE', 'STR_WALLET_SEED_LATER',
    'STR_RECEIVE_KEY_LOCKED', 'STR_RECEIVE_KEY_DENIED', 'STR_NAMES_OP_QUEUED', 'STR_NAMES_RENEW',
    'STR_NAMES_SELL',
    # 90-99
    'STR_NAMES_OFFER', 'STR_NAMES_TRANSFER', 'STR_NAMES_RELEASE',
    'STR_NAMES_CLAIM', 'STR_BADGE_RESERVED', 'STR_NAMES_COUNT', 'STR_NAMES_REGISTER',
    'STR_NAMES_FILTER_HINT', 'STR_NAMES_MARKET_OP', 'STR_NAMES_ROW_CLAIMING',
    # 100-109
    'STR_NAMES_ROW_EXPIRES_SOON', 'STR_NAMES_ROW_EXPIRES', 'STR_NAMES_ROW_LISTED', 'STR_NAMES_ROW_RESERVED',
    'STR_NAMES_ROW_OFFERED', 'STR_NAMES_BADGE_LIVE', 'STR_NAMES_BADGE_OWNED', 'STR_NAMES_BADGE_LISTED',
    'STR_NAMES_BADGE_CLAIMING', 'STR_NAMES_BADGE_OFFERED',
    # 110-119
    'STR_NAMES_BADGE_QUEUED', 'STR_NAMES_SSL', 'STR_NAMES_DNS', 'STR_NAMES_DEMO_EMPTY', 'STR_NAMES_EMPTY',
    'STR_NAMES_SELECTED', 'STR_NAMES_CLEAR_SELECTION', 'STR_NAMES_RENEW_N', 'STR_NAMES_NOTHING_ACTIONABLE',
    'STR_MARKET_OFFERS_TO_ME',
    # 120-129
    'STR_MARKET_PAY_QUEUED', 'STR_MARKET_OFFER_SOLD_TO_YOU', 'STR_MARKET_PAY', 'STR_MARKET_TIME_LEFT',
    'STR_MARKET_LISTINGS', 'STR_MARKET_SORT_PRICE', 'STR_MARKET_SEARCH_HINT', 'STR_MARKET_SETTLE',
    'STR_MARKET_RESERVE', 'STR_MARKET_RECLAIM',
    # 130-139
    'STR_MARKET_RECLAIMING', 'STR_MARKET_OWN_RESERVED', 'STR_MARKET_OWN_CLOSED', 'STR_MARKET_OWN_SUB_DUST',
    'STR_MARKET_OWN_LEFT', 'STR_MARKET_RESERVED_OTHER', 'STR_MARKET_RESERVED_YOU', 'STR_MARKET_WINDOW_CLOSED',
    'STR_MARKET_UNEXECUTABLE', 'STR_MARKET_DAYS_HOURS_LEFT',
    # 140-149
    'STR_MARKET_SETTLE_BUTTON', 'STR_MARKET_YOURS', 'STR_MARKET_BID', 'STR_MARKET_NO_MATCH',
    'STR_MARKET_SYNCING', 'STR_MARKET_NO_LISTINGS', 'STR_RECEIVE_TITLE', 'STR_RECEIVE_NOTE_DEMO',
    'STR_RECEIVE_NOTE_LIVE', 'STR_RECEIVE_ADDRESS',
    # 150-159
    'STR_RECEIVE_COPY', 'STR_RECEIVE_ONE_WALLET', 'STR_RECEIVE_SIGNING_KEY', 'STR_SEND_TITLE',
    'STR_SEND_BALANCE', 'STR_SEND_TO', 'STR_SEND_TO_HINT', 'STR_SEND_PASTE', 'STR_SEND_VALID_ADDRESS',
    'STR_SEND_DEMO_NAME',
    # 160-169
    'STR_SEND_NAME_RESOLVED', 'STR_SEND_NAME_NOT_PLAIN', 'STR_SEND_NO_SUCH_NAME', 'STR_SEND_INVALID_TO',
    'STR_SEND_AMOUNT', 'STR_SEND_AVAILABLE', 'STR_SEND_MAX', 'STR_SEND_FEE', 'STR_SEND_TOTAL',
    'STR_SEND_INVALID_AMOUNT',
    # 170-179
    'STR_SEND_BELOW_DUST', 'STR_SEND_INSUFFICIENT', 'STR_SEND_BUTTON', 'STR_SEND_SENT', 'STR_SEND_NOTE_DEMO',
    'STR_SEND_NOTE_LIVE', 'STR_SETTINGS_TITLE', 'STR_SETTINGS_MODE', 'STR_SETTINGS_MODE_DEMO',
    'STR_SETTINGS_MODE_LIVE',
    # 180-189
    'STR_SETTINGS_HEIGHT', 'STR_SETTINGS_ENGINE', 'STR_SETTINGS_ENGINE_STARTING',
    'STR_SETTINGS_ENGINE_FIREHOSE', 'STR_SETTINGS_DNS_MESH', 'STR_SETTINGS_RESOLVER',
    'STR_SETTINGS_NOT_RUNNING', 'STR_SETTINGS_RESOLVER_STATS', 'STR_SETTINGS_DANE_PROXY',
    'STR_SETTINGS_LAST_REFUSED',
    # 190-199
    'STR_SETTINGS_BROWSER_ACCESS', 'STR_SETTINGS_CERTIFICATE', 'STR_SETTINGS_TRUSTED',
    'STR_SETTINGS_NOT_INSTALLED', 'STR_SETTINGS_PRESENT', 'STR_SETTINGS_MISSING',
    'STR_SETTINGS_PORT_REDIRECT', 'STR_SETTINGS_PAC', 'STR_SETTINGS_CONFIGURED',
    'STR_SETTINGS_NOT_CONFIGURED',
    # 200-209
    'STR_SETTINGS_WEB_ACCESS', 'STR_SETTINGS_WEB_ACCESS_NOTE', 'STR_SETTINGS_REPAIR', 'STR_SETTINGS_ENABLED',
    'STR_SETTINGS_INSTALL_INCOMPLETE', 'STR_SETTINGS_REMOVED', 'STR_SETTINGS_UNINSTALL_INCOMPLETE',
    'STR_SETTINGS_STARTUP', 'STR_SETTINGS_LAUNCH_AT_LOGIN', 'STR_SETTINGS_LAUNCH_AT_LOGIN_NOTE',
    # 210-219
    'STR_SETTINGS_START_HIDDEN', 'STR_SETTINGS_START_HIDDEN_NOTE', 'STR_SETTINGS_RECOVERY',
    'STR_SETTINGS_BACKUP', 'STR_SETTINGS_BACKUP_NOTE', 'STR_SETTINGS_REVEAL_PHRASE', 'STR_SETTINGS_RESTORE',
    'STR_SETTINGS_DATA_FOLDER', 'STR_SETTINGS_OPEN_FOLDER', 'STR_SETTINGS_CHANGE_LOCATION',
    # 220-229
    'STR_SETTINGS_LOCATION_SET', 'STR_SETTINGS_ABOUT', 'STR_SETTINGS_VERSION', 'STR_SETTINGS_UPDATE',
    'STR_PEERS_TITLE', 'STR_PEERS_DEMO_EMPTY', 'STR_PEERS_CONNECTIONS', 'STR_PEERS_COUNT',
    'STR_PEERS_COL_PEER', 'STR_PEERS_COL_AGENT',
    # 230-239
    'STR_PEERS_COL_STATE', 'STR_PEERS_INBOUND', 'STR_PEERS_OUTBOUND', 'STR_PEERS_UP', 'STR_PEERS_HANDSHAKING',
    'STR_PEERS_DIALING', 'STR_PEERS_REDIAL', 'STR_PEERS_MESH', 'STR_PEERS_SEAT', 'STR_PEERS_NO_AGENT',
    # 240-249
    'STR_PEERS_NO_CONNECTIONS', 'STR_PEERS_CHAIN_WALK', 'STR_PEERS_WALK_STATUS', 'STR_PEERS_WALKING',
    'STR_PEERS_WALK_IDLE', 'STR_PEERS_WALK_NOT_RUN', 'STR_PEERS_THIS_PASS', 'STR_PEERS_PASS_COUNTS',
    'STR_PEERS_LAST_PROBE', 'STR_PEERS_NO_ANSWER',
    # 250-259
    'STR_PEERS_KNOWN', 'STR_PEERS_PEER_COUNT', 'STR_PEERS_LAST_PASS', 'STR_PEERS_LAST_PASS_AGO',
    'STR_PEERS_START_WALK', 'STR_PEERS_STOP_WALK', 'STR_PEERS_WALK_QUEUED', 'STR_PEERS_NOTHING_TO_HUNT',
    'STR_SSL_TITLE', 'STR_SSL_DNS_LINK',
    # 260-269
    'STR_SSL_NO_NAME', 'STR_SSL_KIND_DEFAULT', 'STR_SSL_KIND_APEX', 'STR_SSL_KIND_SUBDOMAIN',
    'STR_SSL_EXPORT', 'STR_SSL_DELETE', 'STR_SSL_COVER_SUBDOMAINS', 'STR_DELCERT_TITLE', 'STR_DELCERT_TEXT',
    'STR_DELCERT_REMOVE_PIN',
    # 270-279
    'STR_DELCERT_CONFIRM', 'STR_SSL_PIN_ONLY', 'STR_SSL_REMOVE_PIN', 'STR_SSL_PINNED', 'STR_SSL_PIN_MISMATCH',
    'STR_SSL_NOT_PINNED', 'STR_SSL_REPUBLISH', 'STR_SSL_PUBLISH_PIN', 'STR_SSL_KEY_PIN', 'STR_SSL_COPY',
    # 280-289
    'STR_SSL_SELF_SIGNED', 'STR_SSL_ALGORITHM', 'STR_SSL_CREATED', 'STR_SSL_VALIDITY', 'STR_SSL_NO_CERT',
    'STR_SSL_NO_CERT_NOTE', 'STR_SSL_CREATE_TITLE', 'STR_SSL_CREATE_NOTE', 'STR_SSL_COVERS',
    'STR_SSL_CREATE_PIN_NOTE',
    # 290-299
    'STR_SSL_CREATE', 'STR_SSL_GENERATE_FAILED', 'STR_SSL_CERTIFICATES', 'STR_SSL_CERT_COUNT',
    'STR_SSL_ADD_SUB_CERT', 'STR_SSL_SUB_CERT_NOTE', 'STR_SSL_ADD', 'STR_SSL_PIN_STATUS',
    'STR_SSL_STATUS_PINNED', 'STR_SSL_STATUS_NOT_PINNED',
    # 300-309
    'STR_SSL_STATUS_MISMATCH', 'STR_SSL_DEMO_EMPTY', 'STR_DLG_CANCEL', 'STR_DLG_INSUFFICIENT',
    'STR_DLG_ALREADY_QUEUED', 'STR_DLG_MOVEMENT_LOCKED', 'STR_DLG_INVALID_ADDRESS', 'STR_DLG_OWN_ADDRESS',
    'STR_DLG_INVALID_PRICE', 'STR_DLG_RATE_UNKNOWN',
    # 310-319
    'STR_DLG_NOT_ACTIVE_YET', 'STR_DLG_FEE', 'STR_DLG_FEE_ONE_TX', 'STR_DLG_TOTAL', 'STR_DLG_TO_ADDRESS',
    'STR_DLG_PRICE', 'STR_DLG_DAYS', 'STR_DLG_MAX', 'STR_DLG_ADDRESS_HINT', 'STR_BUY_TITLE',
    # 320-329
    'STR_RECLAIM_TITLE', 'STR_DLG_LIST_PRICE', 'STR_DLG_TO_COMPLETE_PURCHASE', 'STR_PAY_CONFIRM',
    'STR_RENEW_TITLE', 'STR_RENEW_RESERVED', 'STR_RENEW_EXPIRES_NOW', 'STR_RENEW_ADD', 'STR_RENEW_AT_CAP',
    'STR_RENEW_AT_MOST',
    # 330-339
    'STR_RENEW_COST', 'STR_RENEW_CONFIRM', 'STR_RENEWALL_NOTHING', 'STR_RENEWALL_TITLE', 'STR_RENEWALL_CAP',
    'STR_RENEWALL_REACH', 'STR_NAMES_SHOWING_FIRST', 'STR_RENEWALL_ADD_DAYS', 'STR_RENEWALL_TOTAL',
    'STR_RENEWALL_CONFIRM',
    # 340-349
    'STR_SELL_TITLE', 'STR_SELL_PRICE_DUST', 'STR_SELL_LEASE_SHORT', 'STR_SELL_PRICE_HINT', 'STR_SELL_WINDOW',
    'STR_SELL_LIST_FOR', 'STR_SELL_MAX_DAYS', 'STR_SELL_CONFIRM', 'STR_OFFER_TITLE', 'STR_OFFER_PRICE_DUST',
    # 350-359
    'STR_OFFER_LEASE_SHORT', 'STR_OFFER_NOTE', 'STR_OFFER_CONFIRM', 'STR_TRANSFER_TITLE',
    'STR_TRANSFER_CONFIRM', 'STR_RELEASE_TITLE', 'STR_RELEASE_TEXT', 'STR_RELEASE_KEEP',
    'STR_RELEASE_CONFIRM', 'STR_RELEASEALL_TITLE',
    # 360-369
    'STR_RELEASEALL_TEXT', 'STR_RELEASEALL_KEEP', 'STR_RELEASEALL_CONFIRM', 'STR_TRANSFERALL_TITLE',
    'STR_TRANSFERALL_TEXT', 'STR_TRANSFERALL_CONFIRM', 'STR_CLAIM_TITLE', 'STR_CLAIM_NAME_RULES',
    'STR_CLAIM_TAKEN', 'STR_CLAIM_NAME',
    # 370-379
    'STR_CLAIM_NAME_HINT', 'STR_CLAIM_LEASE_FOR', 'STR_CLAIM_LEASE_BURN', 'STR_CLAIM_FEES', 'STR_CLAIM_NOTE',
    'STR_CLAIM_CONFIRM', 'STR_BID_ALREADY_RESERVED', 'STR_BID_WINDOW_CLOSED', 'STR_BID_OWN_SUB_DUST',
    'STR_BID_SUB_DUST',
    # 380-389
    'STR_BID_DEPOSIT_BURNS', 'STR_BID_DEPOSIT', 'STR_BID_REMAINDER_AUTO', 'STR_BID_REMAINDER',
    'STR_BID_TWO_FEES', 'STR_BID_OWN_NOTE', 'STR_BID_NOTE', 'STR_BID_RECLAIM', 'STR_BID_PLACE',
    'STR_SETTLE_EXPIRED',
    # 390-399
    'STR_SETTLE_REMAINDER_DUST', 'STR_SETTLE_BADGE_RESERVED', 'STR_SETTLE_TO_FINISH_RECLAIM',
    'STR_SETTLE_PAID_BID', 'STR_SETTLE_REMAINDER_SELF', 'STR_SETTLE_REMAINING', 'STR_SETTLE_FINISH',
    'STR_BLOCKED_TITLE', 'STR_BLOCKED_BY_OTHER', 'STR_BLOCKED_WATCH_NOTE',
    # 400-409
    'STR_BLOCKED_WATCH', 'STR_PAY_WINDOW_CLOSED', 'STR_PAY_OFFER_DUST', 'STR_PAY_NOTE', 'STR_PAY_BADGE_OFFERED',
    'STR_RECORD_ADD_TITLE', 'STR_RECORD_EDIT_TITLE', 'STR_RECORD_BAD_IPV4', 'STR_RECORD_BAD_IPV6',
    'STR_RECORD_BAD_HOSTNAME',
    # 410-419
    'STR_RECORD_MX_USAGE', 'STR_RECORD_TXT_TOO_LONG', 'STR_RECORD_SRV_HEX', 'STR_RECORD_SSHFP_USAGE',
    'STR_RECORD_EXPECTS_HEX', 'STR_RECORD_HOST_RELATIVE', 'STR_RECORD_VALUE_IS_IP', 'STR_RECORD_MORE_TYPES',
    'STR_RECORD_HOST_HINT', 'STR_RECORD_TEXT_HINT',
    # 420-429
    'STR_RECORD_VALUE_HINT', 'STR_RECORD_PREVIEW', 'STR_RECORD_SIZE_OVER', 'STR_RECORD_SIZE',
    'STR_RECORD_DELETE', 'STR_RECORD_SAVE', 'STR_RECORD_ADD', 'STR_SUBCERT_TITLE', 'STR_SUBCERT_NOTE',
    'STR_SUBCERT_LABEL',
    # 430-439
    'STR_SUBCERT_HINT', 'STR_SUBCERT_RULES', 'STR_SUBCERT_PIN_NOTE', 'STR_SUBCERT_PLACEHOLDER',
    'STR_SUBCERT_CREATE', 'STR_WEBACCESS_TITLE', 'STR_WEBACCESS_TITLE_REPAIR', 'STR_WEBACCESS_INTRO',
    'STR_WEBACCESS_STEP_CERT', 'STR_WEBACCESS_STEP_CERT_NOTE',
    # 440-449
    'STR_WEBACCESS_STEP_DNS', 'STR_WEBACCESS_STEP_DNS_NOTE', 'STR_WEBACCESS_STEP_PROXY',
    'STR_WEBACCESS_STEP_PROXY_NOTE', 'STR_WEBACCESS_SKIP', 'STR_WEBACCESS_SKIP_NOTE', 'STR_WEBACCESS_ENABLE',
    'STR_WEBACCESS_ENABLED', 'STR_WEBACCESS_INCOMPLETE', 'STR_DB_IN_USE_TITLE',
    # 450-459
    'STR_DB_IN_USE_TEXT', 'STR_DB_IN_USE_QUIT', 'STR_DB_IN_USE_RETRY', 'STR_BACKUP_TITLE', 'STR_BACKUP_TEXT',
    'STR_BACKUP_HOW', 'STR_BACKUP_SHOW', 'STR_BACKUP_LATER', 'STR_BACKUP_LATER_NOTE', 'STR_PHRASE_TITLE',
    # 460-469
    'STR_PHRASE_TEXT', 'STR_PHRASE_DONE', 'STR_RESTORE_TITLE', 'STR_RESTORE_TEXT', 'STR_RESTORE_LABEL',
    'STR_RESTORE_HINT', 'STR_RESTORE_EMPTY', 'STR_RESTORE_VALID', 'STR_RESTORE_INVALID', 'STR_RESTORE_FAILED',
    # 470-479
    'STR_RESTORE_CONFIRM', 'STR_RESTORED_TITLE', 'STR_RESTORED_TEXT', 'STR_RESTORED_DONE', 'STR_TRAY_WEB_ON',
    'STR_TRAY_WEB_OFF', 'STR_TRAY_CHAIN_UNREACHABLE', 'STR_TRAY_CHAIN_STARTING', 'STR_TRAY_CHAIN',
    'STR_TRAY_FEE',
    # 480-489
    'STR_TRAY_RENT', 'STR_TRAY_MESH', 'STR_TRAY_MESH_STARTING', 'STR_TRAY_OPEN', 'STR_TRAY_QUIT',
    'STR_OP_SEND', 'STR_OP_CLAIM', 'STR_OP_COMMIT', 'STR_OP_RENEW', 'STR_OP_RENEW_ONE',
    # 490-499
    'STR_OP_RENEW_N', 'STR_OP_TRANSFER_ALL', 'STR_OP_TRANSFER_ONE', 'STR_OP_TRANSFER_N', 'STR_OP_LIST',
    'STR_OP_RELEASE_ONE', 'STR_OP_RELEASE_N', 'STR_OP_OFFER', 'STR_OP_RESERVE', 'STR_OP_SETTLE',
    # 500-509
    'STR_OP_BUY', 'STR_OPS_TX_CHAIN', 'STR_OPS_CONFIRMATION', 'STR_OPS_HOLD_CAP', 'STR_OPS_HOLD_30',
    'STR_OPS_HOLD_NAME', 'STR_OPS_HOLD_ANCHOR', 'STR_OPS_RETRYING', 'STR_OPS_CLAIMS_FULL',
    'STR_OPS_SETTLES_FULL',
    # 510-519
    'STR_OPS_NO_WORKER', 'STR_OPS_NO_KEY', 'STR_OPS_DIVERGED', 'STR_OPS_OTHER_TXID', 'STR_OPS_NEVER_SENT',
    'STR_OPS_GATE_KEY', 'STR_OPS_GATE_FULL', 'STR_OPS_CHAIN_30', 'STR_OPS_COMMIT_30', 'STR_OPS_RESERVE_30',
    # 520-521
    'STR_OPS_OUTBID', 'STR_OPS_NOT_RESERVABLE',
]

# Texts added for this system's own platform, numbered from ADDED_BASE in order: name, text and
# why. New ones go at the end.
ADDED_BASE = 1000
ADDED = [
    ('STR_HELPER_MISSING',
     "web access needs the vexonet package — install it first",
     "web access asked for while the privileged helper that the package installs is missing"),
    ('STR_OPS_REFUSED',
     "the op queue refused this request",
     "a confirm the op queue refused, shown in the dialog"),
    ('STR_RESTORE_QUEUED',
     "an op is still queued for this wallet — restore once it has been sent",
     "a restore refused while an op is queued or building"),
    ('STR_RESTORE_INFLIGHT',
     "a transaction of this wallet is still in flight — restore once it confirms",
     "a restore refused while a transaction is in flight"),
    ('STR_RESTORE_PARKED',
     "a claim or settle of this wallet is parked — restore once it lands",
     "a restore refused while a claim or settle is parked"),
    ('STR_COMMIT_UNSENT',
     "⏳ commit not sent yet — retried when a peer answers",
     "the status bar while a parked claim's commit has reached no peer"),
    ('STR_ROW_COMMIT_UNSENT',
     "commit not sent yet · goes out when a peer answers",
     "a claim-pending row whose commit has reached no peer"),
    ('STR_DISK_FULL',
     "disk full",
     "the chain sync stopped because the chain db's disk has no space left"),
    ('STR_TRAY_DISK_FULL',
     "Chain: disk full",
     "the same in the tray's chain row"),
    ('STR_WEB_NOT_ENABLED',
     "web access not enabled — %s",
     "web access switched on and the privileged helper did not succeed; nothing of the user's "
     "was changed (%s: one of 1011 to 1014, or the helper's own line)"),
    ('STR_WEB_NOT_REMOVED',
     "web access not removed — %s",
     "the same when web access is switched off"),
    ('STR_WEB_CANCELLED',
     "the administrator authorisation was cancelled",
     "pkexec exit 126: the administrator's authorisation was dismissed or refused"),
    ('STR_WEB_NOT_RUN',
     "pkexec could not run the helper",
     "pkexec exit 127: not authorised, or the helper could not run"),
    ('STR_WEB_NO_PKEXEC',
     "pkexec is not installed",
     "pkexec itself could not be started"),
    ('STR_WEB_HELPER_STATUS',
     "the helper failed (exit status %d)",
     "the helper failed without a line of its own"),
    ('STR_CHAIN_OTHER_CHAIN',
     "peer on another chain",
     "the last sync run found only peers that follow another chain"),
    ('STR_CHAIN_PEER_BAD',
     "peer sent a bad block",
     "the last sync run's peer sent an invalid block or branch and was dropped"),
    ('STR_CHAIN_PEER_LOST',
     "peer hung up",
     "the last sync run's peer closed the connection mid-pass"),
    ('STR_CHAIN_DB_DAMAGED',
     "chain db damaged",
     "the last sync run found the chain db damaged"),
    ('STR_CHAIN_DB_UNOPENABLE',
     "chain db won't open",
     "the last sync run could not open the chain db (a link, no permission)"),
    ('STR_CHAIN_DB_READONLY',
     "chain db read-only",
     "the chain db cannot be written"),
    ('STR_CHAIN_DB_FAILED',
     "chain db error",
     "a read or write of the chain db failed (busy, I/O)"),
    ('STR_CHAIN_ROLLBACK_FAILED',
     "rollback failed",
     "undoing blocks for a reorganisation failed"),
    ('STR_CHAIN_SYNC_BROKEN',
     "sync cannot run",
     "the sync was given a coin or settings it does not know"),
    ('STR_TRAY_CHAIN_FAULT',
     "Chain: %s",
     "the tray's chain row for a failed run (%s: one of the texts above)"),
    ('STR_ADVICE_UNREACHABLE',
     "No peer answered. The sync tries again every 20 s. Check this computer's network, or name peers of your own: host:port as the second argument when starting VexoNet.",
     "the status popup: no peer answered"),
    ('STR_ADVICE_OTHER_CHAIN',
     "The peers that answered follow another chain (a network that shares this coin's magic), so nothing was taken from them. The sync tries other peers every 20 s; a peer of this network can be named as the second argument when starting VexoNet.",
     "the status popup: only peers of another chain answered"),
    ('STR_ADVICE_PEER_BAD',
     "A peer sent a block that breaks the chain's rules. It is marked bad, nothing of it is kept, and the next run tries another peer.",
     "the status popup: the peer was abandoned"),
    ('STR_ADVICE_PEER_LOST',
     "The peer hung up during the sync. What arrived is kept; the next run goes on from there.",
     "the status popup: the peer closed the connection"),
    ('STR_ADVICE_DB_DAMAGED',
     "The chain db %s is damaged, and nothing writes to it now. To let it sync anew: quit VexoNet, move that file aside together with its -wal and -shm files, and start VexoNet again. A new chain db syncs from peers and finds the wallet's coins again; the wallet's key is not in that file.",
     "the status popup: where the damaged chain db is and how to sync anew (%s: its path)"),
    ('STR_ADVICE_DB_UNOPENABLE',
     "The chain db %s cannot be opened; the launch log says why (a link or something other than a file at its name or beside it, or no permission). Put that right and the next run goes on.",
     "the status popup: the chain db could not be opened (%s: its path)"),
    ('STR_ADVICE_DB_READONLY',
     "The chain db %s is read-only, so no block can be stored. Give this user write access to the file and its folder; the next run goes on.",
     "the status popup: the chain db is read-only (%s: its path)"),
    ('STR_ADVICE_DB_FAILED',
     "Reading or writing the chain db %s failed; nothing after the failure was written. The next run tries again; the launch log has the details.",
     "the status popup: a read or write failed (%s: its path)"),
    ('STR_ADVICE_DISK_FULL',
     "The disk that holds the chain db %s is full. What was stored stays whole; free some space and the next run goes on where this one stopped.",
     "the status popup: the disk is full (%s: the chain db's path)"),
    ('STR_ADVICE_ROLLBACK_FAILED',
     "Undoing blocks to follow a longer branch failed; the chain db %s stays as it was. The next run tries again. If this stays, quit VexoNet, move the file aside with its -wal and -shm files and start again to sync anew.",
     "the status popup: a rollback failed (%s: the chain db's path)"),
    ('STR_ADVICE_SYNC_BROKEN',
     "The sync was started with a coin or settings it does not know: a fault of this program. The launch log has the line.",
     "the status popup: the sync refused its parameters"),
    ('STR_POPUP_CHAIN',
     "CHAIN",
     "the status popup's caption over the chain's status"),
    ('STR_POPUP_WALLET',
     "WALLET",
     "the status popup's caption over the op queue's whole message"),
    ('STR_POPUP_LAST_RUN',
     "last run: %s",
     "the status popup: the sync run's own end line"),
    ('STR_CLAIM_DUE',
     "⏳ claim not sent yet — retried on the next block",
     "the status bar while a parked claim's commit is in a block and the claim itself reached no peer"),
    ('STR_ROW_CLAIM_QUEUED',
     "claim queued · not sent yet",
     "a claim-pending row while nothing of the claim has left the wallet"),
    ('STR_ROW_CLAIM_DUE',
     "commit in a block · claim not sent yet, retried next block",
     "a claim-pending row whose claim reached no peer"),
    ('STR_POP_UNSENT',
     "%s not sent yet",
     "the balance popup: of the balance shown, what queued ops will spend once they go out (%s: the amount)"),
    ('STR_OPS_CLAIM_30',
     "the claim hasn't gone out in 30 min — open claim again to retry",
     "a parked claim whose commit is in a block and whose claim reached no peer for 30 minutes"),
    ('STR_CHAIN_CANNOT_SERVE',
     "peer lacks blocks it announced",
     "the last sync run's peer announces more blocks but did not send the ones we need"),
    ('STR_ADVICE_CANNOT_SERVE',
     "The peer announces more blocks than this computer holds, but did not send the ones that come next: it may still be fetching them itself, or keep only recent blocks. Blocks taken before stay. The sync asks again and tries other peers every 20 s; a peer that keeps the whole chain can be named as the second argument when starting VexoNet.",
     "the status popup: the peer cannot serve the blocks we need"),
    ('STR_STATUS_LANDED',
     "✓ %s — in a block · the name is yours",
     "the status bar: a claim or settle folded and the name is the wallet's (%s: the op's label)"),
    ('STR_CHAIN_NO_PEER_KNOWN',
     "no peer known",
     "the last sync run had no peer to ask: none named, none met before, no seed host"),
    ('STR_ADVICE_NO_PEER_KNOWN',
     "No peer is known, so none was asked: this network has no seed host, and no peer was named or met before. Name one when starting VexoNet, after the chain db: vexonet %s host:port %s",
     "the status popup: no peer to ask, and how to name one (%s: the chain db's path quoted for a shell, then the coin)"),
    ('STR_CHAIN_PEER_EMPTY',
     "peer has no blocks yet",
     "the status bar: every peer that answered keeps our chain but has no block of it yet"),
    ('STR_ADVICE_PEER_EMPTY',
     "The peer answered but has no block of this chain yet, so there is nothing to fetch. The sync asks again every 20 s and fetches its blocks once it has some.",
     "the status popup: the only peers have nothing yet"),
    ('STR_WEB_NO_AUTHORITY',
     "polkit cannot be reached (no system D-Bus): start the dbus and polkit services, or use a desktop session, then try again",
     "pkexec could not reach polkit: no system message bus or no polkitd"),
    ('STR_WEB_NO_AGENT',
     "no polkit authentication agent is running: log in to a desktop session, or run pkttyagent --process %d in a terminal and retry",
     "pkexec found no authentication agent to ask for the password (%d: this process's id)"),
    ('STR_SETTINGS_START_HIDDEN_NO_TRAY',
     "no tray on this desktop, so the window shows anyway · the choice is kept",
     "the start-in-background row without a tray host: nothing could show a hidden window"),
]


def c_literal(text):
    out = []
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ord(ch) < 0x20:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def c_unliteral(lit):
    body = lit[1:-1]
    out = []
    i = 0
    while i < len(body):
        ch = body[i]
        if ch == '\\':
            nxt = body[i + 1]
            if nxt in '\\"':
                out.append(nxt)
                i += 2
                continue
            if nxt.isdigit():
                out.append(chr(int(body[i + 1:i + 4], 8)))
                i += 4
                continue
            sys.exit(f'unexpected escape in table: {lit}')
        out.append(ch)
        i += 1
    return ''.join(out)


def check_names():
    every = NAMES + [name for name, _, _ in ADDED]
    if len(NAMES) != COUNT:
        sys.exit(f'NAMES holds {len(NAMES)} names for {COUNT} entries')
    bad = [n for n in every if not re.fullmatch(r'STR_[A-Z0-9_]+', n) or n in CLASH]
    dup = sorted({n for n in every if every.count(n) > 1})
    if bad or dup:
        sys.exit(f'names not usable: {bad} twice: {dup}')


def comment_text(text):
    lit = c_literal(text)
    return lit if len(lit) <= 72 else lit[:68] + '…"'


def table_text(texts):
    lines = [
        '// The English string table, the source of its texts: edit a text of STR_EN here, then run',
        '// scripts/strings_en.py gen, which keeps text/strings_id.h (the names) in step and writes',
        '// STR_EN_ADDED from its ADDED list (add a text there). Entry numbers are fixed: callers',
        '// address texts by their names.',
        '#include "text/strings.h"',
        '',
        'const char *const STR_EN[STR_EN_COUNT] = {',
    ]
    for n, text in enumerate(texts):
        lines.append(f'    /* {n} */ {c_literal(text)},')
    lines.append('};')
    lines.append('')
    lines.append('const char *const STR_EN_ADDED[STR_EN_ADDED_COUNT] = {')
    for i, (_, text, why) in enumerate(ADDED):
        lines.append(f'    // {ADDED_BASE + i}: {why}')
        lines.append(f'    /* {ADDED_BASE + i} */ {c_literal(text)},')
    lines.append('};')
    return '\n'.join(lines) + '\n'


def header_text(texts):
    lines = [
        '// Written by scripts/strings_en.py gen from text/strings_en.cpp and the script\'s names;',
        '// do not edit by hand. The name of every entry of the English string table',
        '// (text/strings.h); the numbers are fixed, and an entry that no screen shows keeps its name',
        '// and number.',
        '#pragma once',
        '',
        'enum str_id {',
    ]
    for n, text in enumerate(texts):
        lines.append(f'    {NAMES[n]} = {n},  // {comment_text(text)}')
    lines.append(f'    // Texts this system adds for its own platform, numbered from {ADDED_BASE}.')
    for i, (name, text, _) in enumerate(ADDED):
        lines.append(f'    {name} = {ADDED_BASE + i},  // {comment_text(text)}')
    lines.append('};')
    lines.append('')
    lines.append('// How many texts the added table (STR_EN_ADDED) holds.')
    lines.append(f'constexpr int STR_EN_ADDED_COUNT = {len(ADDED)};')
    return '\n'.join(lines) + '\n'


def header_path(table_path):
    return os.path.join(os.path.dirname(table_path), 'strings_id.h')


def read_table(path):
    """The texts of STR_EN, entries 0..COUNT-1 in order; exits when they are not all there once."""
    rx = re.compile(r'^\s*/\* (\d+) \*/ ("(?:[^"\\]|\\.)*"),$')
    texts = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            m = rx.match(line.rstrip('\n'))
            if not m or int(m.group(1)) >= ADDED_BASE:
                continue
            n = int(m.group(1))
            if n in texts:
                sys.exit(f'{path}: entry {n} appears twice')
            texts[n] = c_unliteral(m.group(2))
    missing = [n for n in range(COUNT) if n not in texts]
    extra = sorted(n for n in texts if n >= COUNT)
    if missing or extra:
        sys.exit(f'{path}: STR_EN is not 0..{COUNT - 1}: missing {missing[:10]} extra {extra[:10]}')
    return [texts[n] for n in range(COUNT)]


def outputs(table_path):
    texts = read_table(table_path)
    return ((table_path, table_text(texts)), (header_path(table_path), header_text(texts)))


def generate(table_path):
    for path, body in outputs(table_path):
        with open(path, 'w', encoding='utf-8') as f:
            f.write(body)


def check(table_path):
    stale = []
    for path, body in outputs(table_path):
        try:
            with open(path, encoding='utf-8') as f:
                same = f.read() == body
        except OSError:
            same = False
        if not same:
            stale.append(path)
    for path in stale:
        print(f'{path} is not what gen writes: run scripts/strings_en.py gen')
    if not stale:
        print(f'{COUNT} entries and {len(ADDED)} added texts: table and names agree')
    return 1 if stale else 0


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[1] not in ('gen', 'check'):
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    table = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, 'text', 'strings_en.cpp')
    check_names()
    if sys.argv[1] == 'gen':
        generate(table)
        return 0
    return check(table)


if __name__ == '__main__':
    sys.exit(main())
